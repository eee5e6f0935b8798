/*
 * Builds a message from parts, each a source text with arguments or a verbatim text, and renders
 * it only when asked: in English, translated or for the terminal. Joining or retargeting returns a
 * changed copy. The renderings walk the parts in order and fill placeholders through render().
 */
#include "LogLine.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstring>

LogLine::LogLine(const char *source, QStringList args)
    : m_parts { Part { source, std::move(args), false, nullptr } }
{
}

// A null source marks the part as verbatim: its text sits in args[0] and is neither translated nor
// searched for placeholders.
LogLine LogLine::verbatim(const QString &text)
{
    LogLine line;
    line.m_parts.append(Part { nullptr, { text }, false, nullptr });
    return line;
}

LogLine LogLine::operator+(const LogLine &more) const
{
    LogLine line = *this;
    line.m_parts.append(more.m_parts);
    return line;
}

// Replaces the terminal wording of the parts present now, each keeping its own arguments; parts
// joined later keep theirs. A null source hides them from the terminal.
LogLine LogLine::onTerminal(const char *terminalSource) const
{
    LogLine line = *this;
    for (Part &p : line.m_parts) {
        p.ownTerminalText = true;
        p.terminal = terminalSource;
    }
    return line;
}

// %1..%99 in one pass, as QString::arg(a, b, c) does: an argument's own "%1" stays as it is.
QString LogLine::render(const QString &pattern, const QStringList &args)
{
    if (args.isEmpty())
        return pattern;
    QString out;
    out.reserve(pattern.size());
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == u'%' && i + 1 < pattern.size() && pattern[i + 1].isDigit()) {
            qsizetype end = i + 1;
            int n = 0;
            // Takes two digits at most, so "%123" is argument 12 followed by "3".
            while (end < pattern.size() && end < i + 3 && pattern[end].isDigit())
                n = n * 10 + pattern[end++].digitValue();
            // "%0" or a number beyond the arguments stays in the text as written.
            if (n >= 1 && n <= args.size()) {
                out += args[n - 1];
                // The loop's own ++i then moves to the first character after the placeholder.
                i = end - 1;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QString LogLine::english() const
{
    QString text;
    for (const Part &p : m_parts)
        text += p.source ? render(QString::fromUtf8(p.source), p.args) : p.args.value(0);
    return text;
}

QString LogLine::terminalText() const
{
    QString text;
    for (const Part &p : m_parts) {
        const char *source = p.ownTerminalText ? p.terminal : p.source;
        if (p.ownTerminalText && !source)
            continue;
        text += source ? render(QString::fromUtf8(source), p.args) : p.args.value(0);
    }
    return text;
}

// False for a line without parts.
bool LogLine::shownOnTerminal() const
{
    return std::any_of(
        m_parts.cbegin(), m_parts.cend(), [](const Part &p) { return !p.ownTerminalText || p.terminal; });
}

QString LogLine::translated() const
{
    QString text;
    for (const Part &p : m_parts)
        text += p.source ? render(QCoreApplication::translate(context, p.source), p.args) : p.args.value(0);
    return text;
}

QList<const char *> LogLine::sources() const
{
    QList<const char *> list;
    for (const Part &p : m_parts) {
        if (p.source)
            list.append(p.source);
    }
    return list;
}

bool operator==(const LogLine &a, const LogLine &b)
{
    if (a.m_parts.size() != b.m_parts.size())
        return false;
    for (qsizetype i = 0; i < a.m_parts.size(); ++i) {
        const LogLine::Part &x = a.m_parts[i];
        const LogLine::Part &y = b.m_parts[i];
        // Compares the text, not the pointers, as equal literals may have different addresses.
        // Terminal wording does not count towards equality.
        if (!x.source != !y.source || (x.source && std::strcmp(x.source, y.source) != 0) || x.args != y.args)
            return false;
    }
    return true;
}
