// The windows in the user's language: German under a German locale, the English texts exactly as
// written under C and English. ctest runs it once per locale (LANG); CORVELLIAN_EXPECT_LANGUAGE
// says which texts to expect. The message log: the window shows it in the user's language while
// the model's `messages` and the saved log keep the English. Also: the shipped German catalogue
// is complete and in step with the sources.
#include "AppState.h"
#include "ButtonStyles.h"
#include "ContentView.h"
#include "Corvellian_UpdaterApp.h"
#include "DevModePassword.h"
#include "DevModeView.h"
#include "LogLine.h"
#include "SupportLog.h"
#include "Translations.h"
#include "ViewModelHarness.h"

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace {

// Checks the windows, the log lines and the German catalogue against expected texts, one language
// per process. main installs the translations for the run's locale before the tests start, and
// this function then picks the column of each table that must match. The window tests take the
// engine and model out of the harness and hand them to a real app object, whose widgets they read
// back. The catalogue tests work from the .ts file, a fresh lupdate run and a translator of their
// own, so they check German under an English locale too.
bool german()
{
    // An unset variable reads as an empty string and so expects English. The match is exact:
    // "de_DE" would also count as English.
    return qEnvironmentVariable("CORVELLIAN_EXPECT_LANGUAGE") == QLatin1String("de");
}

// One row of the table: where a text is read, and what it must be in either language.
struct Text {
    const char *what;
    // Called with the running app, so the text is taken at the moment of the comparison. Rows that
    // leave the parameter unnamed test free functions and need no window.
    std::function<QString(Corvellian_UpdaterApp &)> read;
    QString english;
    QString german;
};

// Finds a box by its position, since the title is the very thing under test. A position past the
// end gives an empty string, so a missing box fails the comparison and does not crash.
QString groupTitle(Corvellian_UpdaterApp &app, int i)
{
    // The search goes through nested children as well, so a new group box ahead of these two would
    // shift the positions 0 and 1 that the table uses.
    const auto boxes = app.contentView()->findChildren<QGroupBox *>();
    return i < boxes.size() ? boxes[i]->title() : QString();
}

// The table holds both languages as plain literals and is built once, on the first call. Nothing
// in it passes through a translator, so it can't drift along with the code it checks.
const std::vector<Text> &texts()
{
    static const std::vector<Text> table = {
        { "File menu", [](auto &a) { return a.mainWindow()->menuBar()->actions().value(0)->text(); }, "File",
            "Datei" },
        { "Save Log item", [](auto &a) { return a.saveLogAction()->text(); }, "Save Log…",
            "Protokoll speichern …" },
        { "Developer menu", [](auto &a) { return a.mainWindow()->menuBar()->actions().value(1)->text(); },
            "Developer", "Entwickler" },
        { "Toggle item", [](auto &a) { return a.toggleDevModeAction()->text(); }, "Toggle Dev Mode",
            "Entwicklermodus umschalten" },
        { "details box", [](auto &a) { return groupTitle(a, 0); }, "Device details", "Gerätedetails" },
        { "messages box", [](auto &a) { return groupTitle(a, 1); }, "Messages", "Meldungen" },
        { "badge", [](auto &a) { return a.contentView()->connectionBadge()->text(); }, "Disconnected",
            "Nicht verbunden" },
        { "Copy", [](auto &a) { return a.contentView()->copyButton()->text(); }, "Copy", "Kopieren" },
        // The model's device names are English; the window shows them in the user's language.
        { "device field", [](auto &a) { return a.contentView()->deviceLabel()->text(); }, "Disconnected",
            "Nicht verbunden" },
        { "bootloader name", [](auto &) { return contentview::deviceDisplayName("DFU"); }, "DFU",
            "DFU (Bootloader)" },
        { "product name", [](auto &) { return contentview::deviceDisplayName("Tessaline"); }, "Tessaline",
            "Tessaline" },
        { "unknown name", [](auto &) { return contentview::deviceDisplayName("Gizmo"); }, "Gizmo", "Gizmo" },
        { "empty panel", [](auto &a) { return a.contentView()->devicePanelHintLabel()->text(); },
            "Plug in your Corvellian or Tessaline with a USB data cable.",
            "Corvellian oder Tessaline mit einem USB-Datenkabel anschließen." },
        { "no access", [](auto &) { return contentview::devicePanelHint(false, true); },
            "A device was found but cannot be opened: permission denied. Install Corvellian Updater's udev "
            "rule (70-corvellian-updater.rules) or add your user to the dialout group and log in again, then "
            "unplug the device and plug it in again.",
            "Ein Gerät wurde gefunden, kann aber nicht geöffnet werden: Zugriff verweigert. Die udev-Regel "
            "von "
            "Corvellian Updater (70-corvellian-updater.rules) installieren oder den Benutzer zur Gruppe "
            "dialout "
            "hinzufügen und neu anmelden, dann das Gerät abziehen und wieder einstecken." },
        { "Update", [](auto &a) { return a.contentView()->updateButton()->text(); }, "Update",
            "Aktualisieren" },
        { "Save Log button", [](auto &a) { return a.contentView()->saveLogButton()->text(); }, "Save Log…",
            "Protokoll speichern …" },
        { "title", [](auto &a) { return a.mainWindow()->windowTitle(); },
            "Corvellian Updater - Version 0.1.0-test", "Corvellian Updater – Version 0.1.0-test" },
        { "item tags",
            [](auto &) {
                // The tags go in as beta, recommended, current and must come out as current,
                // recommended, beta, so the row checks the label's order as well as its words.
                aws_object e;
                e->version = "1.8";
                e->releaseType = "beta";
                return contentview::itemLabel(CheckedImage { e, { "beta", "recommended", "current" } });
            },
            "1.8 (current, recommended, beta)", "1.8 (aktuell, empfohlen, Beta)" },
    };
    return table;
}

// Adds nothing to the harness; it gives these tests a suite name of their own.
class Translations : public ViewModelHarness { };

// Puts no device in the script, which is why the table expects the "Disconnected" texts and the
// plug-in hint. The developer panel isn't part of the app's window here, so it is built and
// checked separately at the end.
TEST_F(Translations, WindowSpeaksTheLocalesLanguage)
{
    start();
    // The harness's own window is dropped before the engine and model are moved out of the fixture
    // into the app.
    window.reset();
    Corvellian_UpdaterApp app(std::move(engine), std::move(model), QString());
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow()));
    for (const Text &t : texts())
        EXPECT_EQ(t.read(app), german() ? t.german : t.english) << t.what;
    // One state, one word: the badge and the Device field beside it.
    EXPECT_EQ(app.contentView()->connectionBadge()->text(), app.contentView()->deviceLabel()->text());

    // The setting is made for the password "x" while the panel's field stays empty, so pressing
    // Enable must lead to the wrong-password popup.
    static const QString setting = DevModePassword::makeSetting("x", 1000, "translation-salt");
    DevModeView panel(AppState::shared(), {}, DevModePassword::fromSetting(setting));
    EXPECT_EQ(panel.enableButton()->text(), german() ? "Entwicklermodus an" : "Enable Dev Mode");
    EXPECT_EQ(panel.disableButton()->text(), german() ? "Entwicklermodus aus" : "Disable Dev Mode");
    EXPECT_EQ(panel.passwordField()->placeholderText(), german() ? "Passwort eingeben" : "Enter Password");
    panel.enableButton()->click();
    // Events keep running during the wait, so the test holds whether the password check answers at
    // once or later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.showPopup(); }, 60000));
    EXPECT_EQ(panel.popupMessage(), german() ? "Falsches Passwort" : "Wrong Password");
}

// The message log ---------------------------------------------------------------------------------

// The German catalogue as built, whatever this run's locale.
QTranslator &germanCatalogue()
{
    // Not installed in the application: callers ask it directly, so a lookup gives German even in
    // a run whose windows are English.
    static QTranslator translator;
    // The load happens once, but the check below runs on each call, so a missing catalogue is
    // reported in every test that relies on it and not just the first.
    static const bool loaded
        = translator.load(QLocale(QLocale::German), translations::catalog, "_", CORVELLIAN_QM_DIR);
    EXPECT_TRUE(loaded) << "no German catalogue in " CORVELLIAN_QM_DIR;
    return translator;
}

// Collects the source texts, not the finished lines: a line joined from two sentences is looked up
// in two parts, and a version number filled in as an argument plays no role.
QStringList untranslated(const QList<LogLine> &lines)
{
    QStringList missing;
    for (const LogLine &line : lines) {
        for (const char *source : line.sources()) {
            // translate() gives an empty string for a text it doesn't know; it does not fall back
            // to the English source.
            if (germanCatalogue().translate(LogLine::context, source).isEmpty())
                missing << QString::fromUtf8(source);
        }
    }
    return missing;
}

// Compares three views of one log: the window's label, the model's messages and the composed
// support log. The first follows the locale, and the other two must hold the English in either
// run.
TEST_F(Translations, WindowLogSpeaksTheLocalesLanguageWhileTheSavedLogStaysEnglish)
{
    script->present.push_back(corvellian()); // reports 1.7; the newest release is 1.8
    start();
    window.reset();
    // Taken before the model is moved: moving the pointer leaves the object where it is, so the
    // reference stays good while the app lives.
    DeviceSession &session = *model;
    Corvellian_UpdaterApp app(std::move(engine), std::move(model), QString());
    USBDeviceViewModel &vm = *app.viewModel;
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow()));
    session.say(
        LogLine::verbatim(QStringLiteral("nrfutil: 42% [1/1 /dev/ttyACM1] Programming"))); // tool output
    // The wait looks for the English text in a German run too, because the model's log isn't
    // translated.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return session.messages.get().contains("\tUpdate available!"); }, 30000));
    // The offer can reach the model before the window has caught up. A moment of event handling
    // and an explicit refresh bring the label level with the messages before they are compared.
    QTest::qWait(50);
    app.contentView()->refresh();

    struct Row {
        const char *what;
        QString english, german;
    };
    // The last row is the tool's own output, which must read the same in both languages.
    const Row rows[] = {
        { "plain", "Fetching files.", "Dateien werden abgerufen." },
        { "with arguments", "Latest release version = 1.8", "Neueste veröffentlichte Version = 1.8" },
        { "leading tab", "\tUpdate available!", "\tUpdate verfügbar!" },
        { "not translated", "nrfutil: 42% [1/1 /dev/ttyACM1] Programming",
            "nrfutil: 42% [1/1 /dev/ttyACM1] Programming" },
    };
    // Split into lines, so that contains() below asks for a whole line and not for a piece of one.
    const QStringList shown = app.contentView()->messagesLabel()->text().split('\n');
    const QStringList english = session.messages.get().split('\n');
    const QString saved = composeSupportLog(app.contentView()->supportLogInputs());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(shown.contains(german() ? r.german : r.english)) << shown.join('|').toStdString();
        EXPECT_TRUE(english.contains(r.english)) << english.join('|').toStdString();
        // The line breaks on both sides demand a whole line here as well, since the saved log is
        // searched as one string.
        EXPECT_TRUE(saved.contains('\n' + r.english + '\n'));
        // Where both columns are equal, as for the tool's output, asking for the German to be
        // absent would contradict the checks above.
        if (r.german != r.english) {
            EXPECT_FALSE(english.contains(r.german));
            EXPECT_FALSE(saved.contains(r.german));
        }
    }
    // Line for line: the window's log is the model's, translated.
    EXPECT_EQ(shown.size(), english.size());
    // With no translation in play, the whole text must match, including the order of the lines,
    // which the row checks don't cover.
    if (!german()) {
        EXPECT_EQ(app.contentView()->messagesLabel()->text(), session.messages.get());
    }
    // Every line the check said has a German translation.
    EXPECT_EQ(untranslated(vm.messageLines()), QStringList());
}

// Holds a LogLine's English against what QString::arg makes of the same source and arguments, then
// its translation against the text for this run's locale.
TEST(LogLines, EnglishAsQStringArgWouldGiveItAndTranslatedPartByPart)
{
    struct Row {
        const char *what;
        LogLine line;
        QString english; // as the code wrote it before lines were kept as sources
        QString german;
    };
    // The macro yields the plain literal and marks it for lupdate, so the pointer can serve as the
    // lookup key. The text must match the catalogue's source to the letter.
    const char *found = QT_TRANSLATE_NOOP("Messages",
        "Found the %1%2 in update mode: its update to firmware %3 did not finish. Press Update to finish "
        "it.");
    const char *crashed = QT_TRANSLATE_NOOP("Messages", "Update failed: nrfutil crashed.");
    // The leading space belongs to the source. It keeps the two sentences apart when this line is
    // added to the one above, and the German has to carry it too.
    const char *stillThere
        = QT_TRANSLATE_NOOP("Messages", " The device is still in update mode. Press Update to try again.");
    const char *status = QT_TRANSLATE_NOOP("Messages", "Update failed: nrfutil exited with status %1.");
    // The second argument brings its own space: " C0FFEE" gives "Corvellian C0FFEE in update
    // mode", and an empty one gives "Corvellian in update mode" without a double space. The
    // arguments go to arg() in one call, which fills the places in a single pass; chained calls
    // would replace a "%1" that came from an earlier argument.
    const Row rows[] = {
        { "three arguments", LogLine(found, { "Corvellian", " C0FFEE", "1.8" }),
            QString(found).arg("Corvellian", " C0FFEE", "1.8"),
            "Corvellian C0FFEE im Update-Modus gefunden: Das Update auf Firmware 1.8 wurde nicht "
            "abgeschlossen. Zum Abschließen auf „Aktualisieren“ klicken." },
        // An argument's own "%1" is text, not a place for the next argument.
        { "percent in an argument", LogLine(found, { "Corvellian", "", "%1" }),
            QString(found).arg("Corvellian", "", "%1"),
            "Corvellian im Update-Modus gefunden: Das Update auf Firmware %1 wurde nicht abgeschlossen. "
            "Zum Abschließen auf „Aktualisieren“ klicken." },
        { "two sentences", LogLine(crashed) + LogLine(stillThere), QString(crashed) + QString(stillThere),
            "Update fehlgeschlagen: nrfutil ist abgestürzt. Das Gerät ist noch im Update-Modus. Für einen "
            "neuen Versuch auf „Aktualisieren“ klicken." },
        { "number", LogLine(status, { QString::number(-3) }), QString(status).arg(-3),
            "Update fehlgeschlagen: nrfutil wurde mit Status -3 beendet." },
        { "verbatim", LogLine::verbatim("Update failed: %1 stays"), "Update failed: %1 stays",
            "Update failed: %1 stays" },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.line.english(), r.english);
        // translated() goes by the translators main installed, so an English run must get the
        // source text back.
        EXPECT_EQ(r.line.translated(), german() ? r.german : r.english);
    }
}

// The catalogue -----------------------------------------------------------------------------------

struct Message {
    QString context, source, translation;
    bool unfinished = false;
};

// Returns the messages in file order. A file that can't be opened gives an empty list, which is
// why the callers check for emptiness or count what they saw.
QList<Message> readCatalogue(const QString &path)
{
    QList<Message> messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    QXmlStreamReader xml(&file);
    // Both outlive a turn of the loop: a context's name comes once, ahead of its messages, and a
    // message is filled in over several elements.
    QString context;
    Message m;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name"))
            context = xml.readElementText();
        else if (xml.name() == QLatin1String("message"))
            m = Message { context, {}, {}, false };
        else if (xml.name() == QLatin1String("source"))
            m.source = xml.readElementText();
        else if (xml.name() == QLatin1String("translation")) {
            // The attributes must be read first, because readElementText() moves the reader on to
            // the closing tag.
            m.unfinished = xml.attributes().value("type") == QLatin1String("unfinished");
            m.translation = xml.readElementText();
            // The translation completes the entry, so a message without that element is left out
            // of the list.
            messages << m;
        }
    }
    return messages;
}

// Reads the .ts file, where an unfinished entry can still be told from a finished one.
TEST(GermanCatalogue, CompleteWithThePlaceholdersKept)
{
    const QList<Message> messages = readCatalogue(CORVELLIAN_TS_DE);
    ASSERT_FALSE(messages.isEmpty());
    static const QRegularExpression placeholder("%\\d");
    for (const Message &m : messages) {
        EXPECT_FALSE(m.unfinished) << m.source.toStdString();
        EXPECT_FALSE(m.translation.isEmpty()) << m.source.toStdString();
        QStringList a, b;
        for (const auto &match : placeholder.globalMatch(m.source))
            a << match.captured();
        for (const auto &match : placeholder.globalMatch(m.translation))
            b << match.captured();
        // German may need the arguments in another order, so the places are sorted before
        // comparing. As lists they still count repeats: a "%1" used twice must appear twice.
        a.sort();
        b.sort();
        EXPECT_EQ(a, b) << m.source.toStdString();
    }
}

// Compares in both directions: a new text missing from the catalogue fails, and so does an entry
// whose text has left the sources.
TEST(GermanCatalogue, InStepWithTheSources)
{
    // What lupdate finds in the sources today must be what the catalogue holds.
    QTemporaryDir dir;
    // A new file in a temporary directory makes lupdate start from nothing and leaves the shipped
    // catalogue untouched.
    const QString fresh = dir.filePath("fresh_de.ts");
    QStringList args = QString(CORVELLIAN_TR_SOURCES).split('|', Qt::SkipEmptyParts);
    // File and line references are left out, as the comparison doesn't use them.
    args << "-locations"
         << "none"
         << "-ts" << fresh;
    QProcess lupdate;
    lupdate.start(CORVELLIAN_LUPDATE, args);
    ASSERT_TRUE(lupdate.waitForFinished(60000));
    ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();
    // The context is part of the key, so one text used in two contexts needs two entries.
    // Translations stay out, because the fresh file has none.
    auto keys = [](const QList<Message> &list) {
        QSet<QString> set;
        for (const Message &m : list)
            set.insert(m.context + "|" + m.source);
        return set;
    };
    const QSet<QString> inSources = keys(readCatalogue(fresh));
    const QSet<QString> inCatalogue = keys(readCatalogue(CORVELLIAN_TS_DE));
    ASSERT_FALSE(inSources.isEmpty());
    // ADD_FAILURE doesn't stop the test, so one run names every difference.
    for (const QString &k : inSources - inCatalogue)
        ADD_FAILURE() << "not in the catalogue (run the update_translations target): " << k.toStdString();
    for (const QString &k : inCatalogue - inSources)
        ADD_FAILURE() << "no longer in the sources: " << k.toStdString();
}

// Unlike the checks on the .ts file, this asks the built catalogue, the form the program loads.
TEST(GermanCatalogue, EveryLogSourceInTheSourcesIsTranslated)
{
    // What lupdate finds in the "Messages" context, looked up in the built German catalogue.
    QTemporaryDir dir;
    const QString fresh = dir.filePath("log_de.ts");
    QStringList args = QString(CORVELLIAN_TR_SOURCES).split('|', Qt::SkipEmptyParts);
    args << "-locations"
         << "none"
         << "-ts" << fresh;
    QProcess lupdate;
    lupdate.start(CORVELLIAN_LUPDATE, args);
    ASSERT_TRUE(lupdate.waitForFinished(60000));
    ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();
    int seen = 0;
    for (const Message &m : readCatalogue(fresh)) {
        if (m.context != QLatin1String(LogLine::context))
            continue;
        ++seen;
        // Kept in a variable because the lookup takes a pointer into these bytes.
        const QByteArray source = m.source.toUtf8();
        EXPECT_FALSE(germanCatalogue().translate(LogLine::context, source.constData()).isEmpty())
            << "no German for: " << source.toStdString();
    }
    // Without this count the test would pass on an empty list, for example if the context were
    // renamed on one side.
    EXPECT_GT(seen, 0) << "no message-log texts found in the sources";
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform when constructed. It replaces any
    // value already set.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The window title's row expects this version, so it has to be set before a window is built.
    QApplication::setApplicationVersion("0.1.0-test");
    // What the program does at start, for the locale ctest gave this run.
    const QStringList loaded = translations::install(QLocale(), CORVELLIAN_QM_DIR);
    std::printf(
        "translations loaded for %s: %s\n", qPrintable(QLocale().name()), qPrintable(loaded.join(", ")));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
