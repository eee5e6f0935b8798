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
    // The value of `NAME(TYPE) = "value"`, without its quotes; xprop prints an empty one as
    // nothing at all. Null when the property is missing.
    static QString value(const QString &line)
    {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            return {};
        QString v = line.mid(eq + 1).trimmed();
        if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"')))
            v = v.mid(1, v.size() - 2);
        return v.isNull() ? QStringLiteral("") : v;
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
        QCOMPARE(value(xprop(&w, "_NET_WM_NAME")), QStringLiteral("Titled"));
        QCOMPARE(value(xprop(&w, "WM_NAME")), QStringLiteral("Titled"));
    }

    void panelTitleIsEmpty()
    {
        DevModeView *panel = openDevModePanel(AppState::shared(), {}, DevModePassword());
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const QString netName = value(xprop(panel, "_NET_WM_NAME"));
        const QString name = value(xprop(panel, "WM_NAME"));
        QVERIFY(!netName.isNull() && !name.isNull());
        QCOMPARE(netName, QString());
        QCOMPARE(name, QString());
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
