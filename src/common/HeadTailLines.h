#pragma once

// A chatty tool's output in the support record: its first lines, a line saying how many were
// left out, and its last lines. Without it 8 MB of progress output rotates the whole run out of
// the diagnostics files (DiagFile.h: three files of about 1 MiB). The head is handed back at
// once, so a tool that hangs still shows how it started; the tail is held until the tool ends.
// Lines are cut at maxLineChars, so head and tail together stay far below one file.

#include <QString>
#include <QStringList>
#include <deque>
#include <optional>

namespace diag {

class HeadTailLines {
public:
    static constexpr int defaultHead = 200;
    static constexpr int defaultTail = 200;
    static constexpr qsizetype maxLineChars = 1024;

    explicit HeadTailLines(int head = defaultHead, int tail = defaultTail);

    // One line of the tool's output: returned when it is to be written now (the head), nullopt
    // when it is held for the tail or dropped.
    std::optional<QString> add(const QString &line);
    // Once the tool has ended: the line saying how many lines were left out (when any) and the
    // held tail, oldest first. Starts afresh for the next tool.
    QStringList finish();

    // The text of the line finish() puts in for `count` lines left out.
    static QString leftOutLine(qint64 count);
    qint64 seen() const { return m_seen; }

private:
    static QString cut(const QString &line);

    int m_head;
    int m_tail;
    qint64 m_seen = 0;
    qint64 m_leftOut = 0;
    std::deque<QString> m_held;
};

} // namespace diag
