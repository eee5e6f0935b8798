// The yardstick for the updater's start, memory and quit: a bare Qt Widgets window of the same
// size, built with the same flags.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Hello"));
    window.setCentralWidget(new QLabel(QStringLiteral("Hello, world")));
    window.resize(600, 400);
    window.show();
    return QApplication::exec();
}
