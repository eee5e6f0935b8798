/*
 * Sets the window's title from the application version, or "Unknown" when that is empty, and its
 * starting size.
 */
#include "MainWindow.h"

#include <QCoreApplication>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    const QString version = QCoreApplication::applicationVersion();
    setWindowTitle(QStringLiteral("Corvellian Updater - Version ")
                   + (version.isEmpty() ? QStringLiteral("Unknown") : version));
    resize(600, 400);
}
