#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One message-log line as said, not as shown: English source texts (marked for lupdate with
// QT_TRANSLATE_NOOP("Messages", ...)) with their arguments. The log and everything that reads it
// keep the English; the window shows the line in the user's language. A part that tells the
// window's user what to press can say something else on the terminal, or nothing there.
class LogLine {
public:
    LogLine() = default;
    // `source` is a string literal marked with QT_TRANSLATE_NOOP("Messages", ...); `args` fill
    // its %1, %2, ... and are never translated.
    explicit LogLine(const char *source, QStringList args = {});
    // A text that is not translated: a tool's output.
    static LogLine verbatim(const QString &text);

    // This line followed by `more`, each part translated on its own.
    LogLine operator+(const LogLine &more) const;

    // The same line whose parts read `terminalSource` (same arguments, never translated) on the
    // terminal; nullptr: they are left out there.
    LogLine onTerminal(const char *terminalSource) const;

    QString english() const;
    // As the command line prints it (English); empty for a line that is the window's alone.
    QString terminalText() const;
    bool shownOnTerminal() const;
    // Under the translators installed now.
    QString translated() const;
    // The source texts this line translates, in order.
    QList<const char *> sources() const;

    friend bool operator==(const LogLine &a, const LogLine &b);

    static constexpr const char *context = "Messages";

private:
    struct Part {
        const char *source = nullptr; // null: `args` holds the verbatim text
        QStringList args;
        bool ownTerminalText = false; // the terminal reads `terminal` instead (null: nothing)
        const char *terminal = nullptr;
    };
    static QString render(const QString &pattern, const QStringList &args);

    QList<Part> m_parts;
};
