#include "MainWindow.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvellian Updater"));
    QApplication::setApplicationVersion(QStringLiteral(CORVELLIAN_VERSION));

    MainWindow window;
    window.show();
    return QApplication::exec();
}
