/*
 * Thins a stream of lines: add() hands the first ones straight back, keeps the newest of the rest
 * in a bounded queue and counts what drops out, for finish() to report.
 */
#include "HeadTailLines.h"

#include <QtGlobal>

namespace diag {

HeadTailLines::HeadTailLines(int head, int tail)
    : m_head(qMax(0, head))
    , m_tail(qMax(0, tail))
{
}

QString HeadTailLines::cut(const QString &line)
{
    if (line.size() <= maxLineChars)
        return line;
    return line.left(maxLineChars) + QLatin1String(" [cut]");
}

std::optional<QString> HeadTailLines::add(const QString &line)
{
    ++m_seen;
    if (m_seen <= m_head)
        return cut(line);
    // Without this case the full-queue test below would hold at size 0 and pop an empty deque.
    if (m_tail == 0) {
        ++m_leftOut;
        return std::nullopt;
    }
    // With head 2 and tail 2, the fifth line pushes out the third; finish() then reports 1 left
    // out.
    if (qsizetype(m_held.size()) == m_tail) {
        m_held.pop_front();
        ++m_leftOut;
    }
    m_held.push_back(cut(line));
    return std::nullopt;
}

QString HeadTailLines::leftOutLine(qint64 count)
{
    return QStringLiteral("[%1 lines of tool output left out]").arg(count);
}

QStringList HeadTailLines::finish()
{
    QStringList out;
    if (m_leftOut > 0)
        out.append(leftOutLine(m_leftOut));
    for (QString &l : m_held)
        out.append(std::move(l));
    m_held.clear();
    m_seen = 0;
    m_leftOut = 0;
    return out;
}

} // namespace diag
