#include "ProcessRunner.h"

#include <algorithm>
#include <utility>

namespace processes {

namespace {

bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to cut `bytes` (longer than `at`) at or before `at` without splitting a UTF-8 sequence.
// Bytes that are not UTF-8 at all are cut where asked.
qsizetype boundaryAtOrBefore(QByteArrayView bytes, qsizetype at)
{
    qsizetype cut = at;
    for (int back = 0; back < 3 && cut > 0 && isContinuation(bytes[cut]); ++back)
        --cut;
    return isContinuation(bytes[cut]) ? at : cut;
}

// Length of the longest prefix that does not end in the middle of a UTF-8 sequence.
qsizetype completePrefix(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype i = size - 1; i >= 0 && i >= size - 4; --i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if ((c & 0xC0) == 0x80)
            continue;
        const qsizetype length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        return i + length > size ? i : size;
    }
    return size;
}

// Number of continuation bytes at the start (a sequence begun before the cut).
qsizetype strayContinuations(QByteArrayView bytes)
{
    qsizetype n = 0;
    while (n < bytes.size() && n < 3 && isContinuation(bytes[n]))
        ++n;
    return n;
}

} // namespace

QByteArray outputGapMarker(qint64 leftOut)
{
    return "\n[... " + QByteArray::number(leftOut) + " bytes of output left out ...]\n";
}

LineSplitter::LineSplitter(ProcessRunner::OutputLine onLine)
    : m_onLine(std::move(onLine))
{
}

void LineSplitter::deliver(QByteArrayView line)
{
    if (m_onLine)
        m_onLine(line.toByteArray());
}

void LineSplitter::feed(QByteArrayView bytes)
{
    qsizetype i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (m_afterCr != AfterCr::No) {
            // "\r\n" is one line break, even when the chunks split it.
            const AfterCr before = std::exchange(m_afterCr, AfterCr::No);
            if (c == '\n') {
                if (before == AfterCr::Empty)
                    deliver({});
                ++i;
                continue;
            }
        }
        if (c == '\n' || c == '\r') {
            const bool empty = m_pending.isEmpty();
            // An empty piece before a lone "\r" is a redraw, not a line.
            if (c == '\n' || !empty)
                deliver(m_pending);
            m_pending.clear();
            if (c == '\r')
                m_afterCr = empty ? AfterCr::Empty : AfterCr::Delivered;
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
            ++end;
        m_pending.append(bytes.sliced(i, end - i));
        i = end;
        while (m_pending.size() > kLineBytes) {
            const qsizetype cut = boundaryAtOrBefore(m_pending, kLineBytes);
            deliver(QByteArrayView(m_pending).first(cut));
            m_pending.remove(0, cut);
        }
    }
}

void LineSplitter::finish()
{
    if (!m_pending.isEmpty())
        deliver(m_pending);
    m_pending.clear();
    m_afterCr = AfterCr::No;
}

void OutputKeeper::feed(QByteArrayView bytes)
{
    if (m_head.size() < kOutputKeptBytes) {
        const qsizetype n = std::min(kOutputKeptBytes - m_head.size(), bytes.size());
        m_head.append(bytes.first(n));
        bytes = bytes.sliced(n);
    }
    if (bytes.isEmpty())
        return;
    m_tail.append(bytes);
    // Trimmed in batches so that a long stream costs linear time.
    if (m_tail.size() > 2 * kOutputKeptBytes) {
        const qsizetype drop = m_tail.size() - kOutputKeptBytes;
        m_leftOut += drop;
        m_tail.remove(0, drop);
    }
}

QByteArray OutputKeeper::take()
{
    if (m_tail.size() > kOutputKeptBytes) {
        const qsizetype drop = m_tail.size() - kOutputKeptBytes;
        m_leftOut += drop;
        m_tail.remove(0, drop);
    }
    QByteArray out;
    if (m_leftOut == 0) {
        out = m_head + m_tail;
    } else {
        const qsizetype headEnd = completePrefix(m_head);
        const qsizetype tailStart = strayContinuations(m_tail);
        m_leftOut += (m_head.size() - headEnd) + tailStart;
        out = m_head.first(headEnd) + outputGapMarker(m_leftOut) + m_tail.sliced(tailStart);
    }
    m_head.clear();
    m_tail.clear();
    m_leftOut = 0;
    return out;
}

} // namespace processes
