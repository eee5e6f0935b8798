// On X11 the developer-mode panel's title bar stays empty: Qt would name an untitled window after
// the application. Read back from the X server with xprop, under Xvfb (ctest runs it with
// xvfb-run); skipped without a display or xprop.
#include "AppState.h"
#include "DevModePassword.h"
#include "DevModeView.h"

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <cstdio>

class TestPanelTitleX11 : public QObject {
    Q_OBJECT

    static QString xprop(QWidget *w, const char *property)
    {
        QProcess p;
        p.start(QStandardPaths::findExecutable("xprop"),
            { "-id", QString::number(w->winId()), QString::fromLatin1(property) });
        if (!p.waitForFinished(10000))
            return QStringLiteral("(xprop did not answer)");
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server: run under xvfb-run (ctest does)");
        if (QStandardPaths::findExecutable("xprop").isEmpty())
            QSKIP("needs xprop (apt-get install x11-utils)");
    }

    void titledWindowReadsBack()
    {
        // The reading itself works: a window with a title shows it.
        QWidget w;
        w.setWindowTitle(QStringLiteral("Titled"));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(xprop(&w, "_NET_WM_NAME"), QStringLiteral("_NET_WM_NAME(UTF8_STRING) = \"Titled\""));
    }

    void panelTitleIsEmpty()
    {
        DevModeView *panel = openDevModePanel(AppState::shared(), {}, DevModePassword());
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        QCOMPARE(xprop(panel, "_NET_WM_NAME"), QStringLiteral("_NET_WM_NAME(UTF8_STRING) = \"\""));
        QCOMPARE(xprop(panel, "WM_NAME"), QStringLiteral("WM_NAME(STRING) = \"\""));
        delete panel;
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::printf("SKIP: no DISPLAY: run under xvfb-run -a\n");
        return 77;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvellian Updater"));
    TestPanelTitleX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_panel_title_x11.moc"
