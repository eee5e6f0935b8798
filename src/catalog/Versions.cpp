/*
 * Turns dotted version texts into lists of 64-bit numbers and compares them by two rules.
 * compareVersions and orderVersions look only at the pieces both sides have, while newer() also
 * ranks a longer list above its own prefix. Sorting needs the second rule: under the first, 1.7
 * equals both 1.7.1 and 1.7.2 although those two differ, which is no valid sort order.
 */
#include "Versions.h"

#include <algorithm>
#include <limits>

namespace {

// Decimal with an optional single sign; nullopt-like result through the bool.
bool parsePiece(QStringView piece, std::int64_t &out)
{
    qsizetype i = 0;
    bool negative = false;
    if (piece.size() > 0 && (piece[0] == u'+' || piece[0] == u'-')) {
        negative = piece[0] == u'-';
        i = 1;
    }
    if (i == piece.size())
        return false;
    // Accumulate negatively so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (; i < piece.size(); ++i) {
        const char16_t c = piece[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        const int digit = c - u'0';
        // Tests before multiplying, since signed overflow is undefined. The division rounds
        // towards zero: at value -922337203685477580 a digit 8 passes and gives exactly INT64_MIN,
        // while a digit 9 is refused.
        if (value < (min + digit) / 10)
            return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 is refused without a minus
        // sign and accepted with one.
        if (value == min)
            return false;
        value = -value;
    }
    out = value;
    return true;
}

} // namespace

std::vector<std::int64_t> versionPieces(QStringView version)
{
    std::vector<std::int64_t> pieces;
    qsizetype start = 0;
    // Equality gives an empty text or one ending in a dot a last, empty piece, which is dropped;
    // start then passes the end and the loop stops.
    while (start <= version.size()) {
        qsizetype dot = version.indexOf(u'.', start);
        if (dot < 0)
            dot = version.size();
        const QStringView piece = version.sliced(start, dot - start);
        std::int64_t value = 0;
        // A dropped piece leaves no gap: "1.x.3" gives {1, 3}, so its 3 is compared with the other
        // version's second number.
        if (!piece.isEmpty() && parsePiece(piece, value))
            pieces.push_back(value);
        start = dot + 1;
    }
    return pieces;
}

int compareVersions(QStringView a, QStringView b)
{
    const auto pa = versionPieces(a);
    const auto pb = versionPieces(b);
    const size_t n = std::min(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] < pb[i])
            return -1;
        if (pa[i] > pb[i])
            return 1;
    }
    return 0;
}

bool hasVersion(QStringView version)
{
    return !versionPieces(version).empty();
}

VersionOrder orderVersions(QStringView a, QStringView b)
{
    if (!hasVersion(a) || !hasVersion(b))
        return VersionOrder::Incomparable;
    const int r = compareVersions(a, b);
    return r < 0 ? VersionOrder::Older : r > 0 ? VersionOrder::Newer : VersionOrder::Same;
}

bool versionCoversOnlyPrefix(QStringView device, QStringView image)
{
    const auto d = versionPieces(device);
    const auto i = versionPieces(image);
    // The size test comes first because std::equal reads d.size() elements from i.
    return !d.empty() && d.size() < i.size() && std::equal(d.begin(), d.end(), i.begin());
}

namespace {

bool newer(const std::vector<std::int64_t> &a, const std::vector<std::int64_t> &b)
{
    if (a.empty() || b.empty())
        return !a.empty() && b.empty();
    // The arguments are swapped: a is newer when b sorts before it. {1, 2} sorts before {1, 2, 1},
    // so 1.2.1 is newer than 1.2.
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

} // namespace

bool isNewerVersion(QStringView a, QStringView b)
{
    return newer(versionPieces(a), versionPieces(b));
}

void sortNewestFirst(QList<aws_object> &entries)
{
    // Parse each version once; the sort compares many times.
    std::vector<std::pair<std::vector<std::int64_t>, aws_object>> keyed;
    keyed.reserve(static_cast<size_t>(entries.size()));
    for (const aws_object &entry : entries)
        keyed.emplace_back(versionPieces(entry->version), entry);
    std::stable_sort(
        keyed.begin(), keyed.end(), [](const auto &x, const auto &y) { return newer(x.first, y.first); });
    for (qsizetype i = 0; i < entries.size(); ++i)
        entries[i] = keyed[static_cast<size_t>(i)].second;
}

aws_object newestRelease(const QList<aws_object> &newestFirst)
{
    for (const aws_object &entry : newestFirst)
        if (entry->releaseType == QLatin1String("release") && entry.hasVersion())
            return entry;
    return aws_object();
}
