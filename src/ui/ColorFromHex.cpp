/*
 * Turns hexadecimal text into a colour in three passes over its code points. Characters other than
 * letters, marks and numbers are trimmed from both ends, the rest is scanned into one integer, and
 * its length in graphemes picks how channels are cut from that integer. Without a matching length
 * the starting opaque black stays.
 */
#include "ColorFromHex.h"

#include <QTextBoundaryFinder>
#include <cstdint>

namespace {

bool isAlphanumeric(char32_t c)
{
    // Letters, marks and numbers, as the usual "alphanumerics" character set counts them.
    return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

int hexDigit(char32_t c)
{
    if (c >= U'0' && c <= U'9')
        return int(c - U'0');
    if (c >= U'a' && c <= U'f')
        return int(c - U'a') + 10;
    if (c >= U'A' && c <= U'F')
        return int(c - U'A') + 10;
    return -1;
}

// Optional 0x prefix, then digits up to the first other character; saturates like a scanner.
std::uint64_t scanHex(const QList<uint> &text)
{
    qsizetype i = 0;
    if (text.size() > 2 && text[0] == U'0' && (text[1] == U'x' || text[1] == U'X') && hexDigit(text[2]) >= 0)
        i = 2;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0)
            break;
        // A set top nibble would be shifted out by the next digit, so a 17th significant digit
        // gives the maximum.
        if (value > (UINT64_MAX >> 4))
            return UINT64_MAX;
        value = (value << 4) | std::uint64_t(digit);
    }
    return value;
}

// Length in user-perceived characters: "é" written as e + combining accent is one.
qsizetype characterCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // toNextBoundary returns -1 past the end, which ends the count.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

} // namespace

QColor colorFromHex(const QString &hex)
{
    QList<uint> codePoints = hex.toUcs4();
    qsizetype begin = 0;
    qsizetype end = codePoints.size();
    // "#abc" loses its "#"; text with nothing alphanumeric ends up empty and counts 0.
    while (begin < end && !isAlphanumeric(codePoints[begin]))
        ++begin;
    while (end > begin && !isAlphanumeric(codePoints[end - 1]))
        --end;
    codePoints = codePoints.mid(begin, end - begin);
    const QString trimmed
        = QString::fromUcs4(reinterpret_cast<const char32_t *>(codePoints.constData()), codePoints.size());

    const std::uint64_t value = scanHex(codePoints);
    int a = 255, r = 0, g = 0, b = 0;
    switch (characterCount(trimmed)) {
    case 8:
        a = int((value >> 24) & 0xFF);
        r = int((value >> 16) & 0xFF);
        g = int((value >> 8) & 0xFF);
        b = int(value & 0xFF);
        break;
    case 6:
        r = int((value >> 16) & 0xFF);
        g = int((value >> 8) & 0xFF);
        b = int(value & 0xFF);
        break;
    case 3:
        // Multiplying by 17 repeats the nibble: "abc" gives red 10 * 17 = 170, which is 0xAA.
        r = int((value >> 8) & 0xF) * 17;
        g = int((value >> 4) & 0xF) * 17;
        b = int(value & 0xF) * 17;
        break;
    default:
        break;
    }
    return QColor::fromRgb(r, g, b, a);
}
