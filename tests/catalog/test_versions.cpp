/*
 * Tests the version functions against tables of texts and against each other: splitting a text
 * into numeric pieces, comparing two versions, sorting a listing, giving a verdict, and picking
 * the newest release. Each table suite ties together a row struct, a PrintTo for failure messages,
 * a fixture and one TEST_P that converts the row's texts to QString and checks a result. The
 * property tests use no expected values; they check that isNewerVersion is a valid sort order and
 * that it agrees with compareVersions wherever that gives a sign. Two rules differ between the
 * functions and explain many rows: compareVersions looks at the shared length, while the listing
 * order ranks a longer version above its own prefix.
 */
#include "Versions.h"

#include <gtest/gtest.h>
#include <random>

namespace {

struct CompareCase {
    const char *a;
    const char *b;
    // Exactly -1, 0 or 1. The test checks for equality and negates the value for the swapped call,
    // so a result with the right sign but another magnitude fails.
    int expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// row type; without it a failure would show the row as raw bytes.
void PrintTo(const CompareCase &c, std::ostream *os)
{
    *os << '"' << c.a << "\" vs \"" << c.b << '"';
}

class CompareVersions : public ::testing::TestWithParam<CompareCase> { };

TEST_P(CompareVersions, GivesSignOfFirstDifferingPiece)
{
    const auto &c = GetParam();
    // The row texts are decoded as UTF-8 because one of them holds a non-ASCII digit.
    EXPECT_EQ(compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected);
    // The comparison is antisymmetric.
    EXPECT_EQ(compareVersions(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), -c.expected);
}

// A text without usable pieces shares no position with the other side, so "" and "abc" give 0
// against "1.0". Empty pieces vanish as well: "1..2" becomes 1, 2 and equals "1.2". There is no
// name generator, so tests are named by index and a row inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Table, CompareVersions,
    ::testing::Values(CompareCase { "1.10", "1.9", 1 }, CompareCase { "1.9", "1.10", -1 },
        CompareCase { "1.2", "1.2.1", 0 }, // only the shorter length counts
        CompareCase { "1.02", "1.2", 0 }, // numbers, not texts
        CompareCase { "1.7.2", "1.7", 0 }, // device prefix-equal rule
        CompareCase { "1.8", "1.7", 1 }, CompareCase { "1.6", "1.7", -1 },
        CompareCase { "2.0-beta", "1.9", 1 }, // pieces 2 vs 1, 9
        CompareCase { "V1.2", "1.3", 1 }, // pieces 2 vs 1, 3
        CompareCase { "", "1.0", 0 }, CompareCase { "abc", "1.0", 0 }, CompareCase { "1..2", "1.2", 0 },
        CompareCase { ".1.2.", "1.2", 0 }, CompareCase { "+1.-2", "1.0", -1 }, // pieces 1, -2 vs 1, 0
        CompareCase { "1.+-2", "1.3", 0 }, // "+-2" dropped: 1 vs 1, 3
        CompareCase { "12345678901234567890.1", "2", -1 }, // 20 digits dropped: 1 vs 2
        CompareCase { "9223372036854775807", "9223372036854775806", 1 },
        CompareCase { "-9223372036854775808", "-9223372036854775807", -1 },
        CompareCase { "9223372036854775808.5", "6", -1 }, // just out of range: dropped
        CompareCase { "1. 2", "1.3", 0 }, // " 2" has a space: dropped
        CompareCase { "1.2 ", "1.3", 0 }, CompareCase { "+.1", "1", 0 }, // lone sign dropped
        CompareCase { "1.٣", "1.2", 0 }, // non-ASCII digit dropped
        CompareCase { "10.0", "9.0", 1 }, CompareCase { "0.0.1", "0.0.2", -1 }));

struct PiecesCase {
    const char *text;
    // In the order of the text, as signed 64-bit values. An empty list means that no piece
    // converts.
    std::vector<std::int64_t> pieces;
};

void PrintTo(const PiecesCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class VersionPieces : public ::testing::TestWithParam<PiecesCase> { };

TEST_P(VersionPieces, KeepsOnlyConvertiblePieces)
{
    // Whole lists are compared, so a dropped piece must leave no placeholder: "1.2-beta.3" loses
    // "2-beta" and gives 1, 3.
    EXPECT_EQ(versionPieces(QString::fromUtf8(GetParam().text)), GetParam().pieces);
}

// The last four rows pin both ends of the 64-bit range: the limits themselves are kept, and one
// step beyond is dropped, not clamped to the limit.
INSTANTIATE_TEST_SUITE_P(Table, VersionPieces,
    ::testing::Values(PiecesCase { "1.2.3", { 1, 2, 3 } }, PiecesCase { "V1.2", { 2 } },
        PiecesCase { "", {} }, PiecesCase { "...", {} }, PiecesCase { "+1.-2", { 1, -2 } },
        PiecesCase { "++1.--2", {} }, PiecesCase { "-0", { 0 } }, PiecesCase { "1.2-beta.3", { 1, 3 } },
        PiecesCase { "007", { 7 } }, PiecesCase { "99999999999999999999", {} },
        PiecesCase { "-9223372036854775808", { INT64_MIN } },
        PiecesCase { "9223372036854775807", { INT64_MAX } }, PiecesCase { "9223372036854775808", {} },
        PiecesCase { "-9223372036854775809", {} }));

// Ordering of a listing: newest first by numbers, stable, versions without numbers last.
struct OrderCase {
    // Becomes part of the test's name through the generator below, so it must be unique in the
    // table and a valid GoogleTest name, without spaces or dots.
    const char *name;
    std::vector<const char *> versionsInKeyOrder;
    std::vector<int> expectedOrder; // indices into versionsInKeyOrder
};

void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.name;
}

class ListingOrder : public ::testing::TestWithParam<OrderCase> { };

TEST_P(ListingOrder, SortsNewestFirstAndStably)
{
    const auto &c = GetParam();
    QList<aws_object> entries;
    for (size_t i = 0; i < c.versionsInKeyOrder.size(); ++i) {
        aws_object e;
        e->version = QString::fromUtf8(c.versionsInKeyOrder[i]);
        // The filename carries the entry's original index through the sort, which lets entries
        // with equal versions be told apart afterwards.
        e->filename = QString::number(i);
        entries.append(e);
    }
    sortNewestFirst(entries);
    std::vector<int> order;
    for (const auto &e : entries)
        order.push_back(e->filename.toInt());
    // Comparing the full permutation also checks stability: swapping two entries of equal version
    // changes the indices.
    EXPECT_EQ(order, c.expectedOrder);
}

// LongerIsNewer is where this order departs from compareVersions, which calls "1.2" and "1.2.1"
// equal; here the longer one goes first. In EqualKeepKeyOrder "2.0" and "02.0" both have pieces 2,
// 0, so indices 0, 2, 3 keep their order and "1.0" follows.
INSTANTIATE_TEST_SUITE_P(Table, ListingOrder,
    ::testing::Values(OrderCase { "NumericNotText", { "1.9.0", "1.10.0" }, { 1, 0 } },
        OrderCase { "TenAfterNine", { "9.0", "10.0", "2.0" }, { 1, 0, 2 } },
        OrderCase { "LongerIsNewer", { "1.2", "1.2.1", "1.2.0" }, { 1, 2, 0 } },
        OrderCase { "EqualKeepKeyOrder", { "2.0", "1.0", "2.0", "02.0" }, { 0, 2, 3, 1 } },
        OrderCase { "NoNumbersLast", { "", "1.0", "beta", "0.1" }, { 1, 3, 0, 2 } },
        OrderCase { "SuffixedPieceDropped", { "2.0-beta", "2.0", "1.9" }, { 1, 0, 2 } }, // 2 vs 2, 0
        OrderCase { "Negative", { "-1", "0", "1" }, { 2, 1, 0 } }, OrderCase { "Empty", {}, {} }),
    [](const auto &info) { return std::string(info.param.name); });

// The listing order must be a strict weak order or std::stable_sort is undefined.
TEST(ListingOrderProperties, IsStrictWeakOrderOnOddVersions)
{
    // The pool mixes the awkward groups: "1", "01", "+1" and "1.." with the same single piece, the
    // prefix chain "1", "1.0", "1.0.0", and texts such as "a.b" and "2-b" that yield no pieces at
    // all.
    const std::vector<QString> pool = { "", "1", "1.0", "1.0.0", "01", "1.2", "1.10", "V1.2", "2-b", "+1",
        "-1", "1..", "a.b", "9.9.9", "1.2.3", "1.2.-3", "99999999999999999999", "0" };
    for (const auto &a : pool) {
        EXPECT_FALSE(isNewerVersion(a, a)) << a.toStdString();
        for (const auto &b : pool) {
            if (isNewerVersion(a, b)) {
                EXPECT_FALSE(isNewerVersion(b, a)) << a.toStdString() << " " << b.toStdString();
            }
            for (const auto &c : pool) {
                if (isNewerVersion(a, b) && isNewerVersion(b, c)) {
                    EXPECT_TRUE(isNewerVersion(a, c));
                }
                // Incomparability is transitive too.
                const bool ab = !isNewerVersion(a, b) && !isNewerVersion(b, a);
                const bool bc = !isNewerVersion(b, c) && !isNewerVersion(c, b);
                // For example "1", "01" and "+1" are pairwise neither newer nor older. If that did
                // not carry over from two pairs to the third, entries of equal rank would not form
                // clean groups.
                if (ab && bc) {
                    EXPECT_TRUE(!isNewerVersion(a, c) && !isNewerVersion(c, a));
                }
            }
        }
    }
}

// The first release of a sorted listing is the one compareVersions would call newest.
TEST(ListingOrderProperties, AgreesWithCompareVersionsOnDifferingVersions)
{
    // The fixed seed makes a failing round repeat on the next run with the same standard library.
    std::mt19937 rng(7);
    // Both ranges are inclusive. Pieces up to 12 produce pairs such as 9 and 10, where numeric and
    // text order disagree, and differing lengths produce prefixes.
    std::uniform_int_distribution<int> piece(0, 12), len(1, 4);
    for (int round = 0; round < 2000; ++round) {
        auto make = [&] {
            QStringList parts;
            // The length is drawn once, when the loop starts; the pieces are drawn after it from
            // the same generator.
            for (int i = len(rng); i > 0; --i)
                parts << QString::number(piece(rng));
            return parts.join(u'.');
        };
        const QString a = make(), b = make();
        const int cmp = compareVersions(a, b);
        // Zero has no branch because the two functions may differ there: "1.2" against "1.2.1"
        // compares as 0, yet the sort order calls the longer one newer.
        if (cmp > 0) {
            EXPECT_TRUE(isNewerVersion(a, b)) << a.toStdString() << " " << b.toStdString();
        } else if (cmp < 0) {
            EXPECT_TRUE(isNewerVersion(b, a)) << a.toStdString() << " " << b.toStdString();
        }
    }
}

// ---- verdicts ----

// A text without numbers compares equal to anything under compareVersions; for a verdict it
// must say so instead.
struct OrderVerdictCase {
    const char *a;
    const char *b;
    VersionOrder expected;
};

void PrintTo(const OrderVerdictCase &c, std::ostream *os)
{
    *os << '"' << c.a << "\" vs \"" << c.b << '"';
}

class OrderVersions : public ::testing::TestWithParam<OrderVerdictCase> { };

// The verdict expected when the arguments are swapped. Same and Incomparable are their own mirror
// images.
VersionOrder mirrored(VersionOrder o)
{
    return o == VersionOrder::Older ? VersionOrder::Newer
        : o == VersionOrder::Newer  ? VersionOrder::Older
                                    : o;
}

TEST_P(OrderVersions, IncomparableWhenEitherHasNoNumbers)
{
    const auto &c = GetParam();
    const QString a = QString::fromUtf8(c.a), b = QString::fromUtf8(c.b);
    EXPECT_EQ(orderVersions(a, b), c.expected);
    EXPECT_EQ(orderVersions(b, a), mirrored(c.expected));
    // Where both have numbers it is compareVersions, unchanged.
    if (c.expected != VersionOrder::Incomparable) {
        // Counts on the enumerators Older, Same and Newer having the values 0, 1 and 2, so that
        // subtracting 1 gives -1, 0 and 1. Reordering the enum breaks this line.
        EXPECT_EQ(static_cast<int>(c.expected) - 1, compareVersions(a, b));
    }
}

// Two texts without numbers are Incomparable even when identical, as the row with two empty texts
// shows. Versions hold dots, which test names may not, so the cases are named by index.
INSTANTIATE_TEST_SUITE_P(Table, OrderVersions,
    ::testing::Values(OrderVerdictCase { "1.8", "1.7", VersionOrder::Newer },
        OrderVerdictCase { "1.7", "1.7", VersionOrder::Same },
        OrderVerdictCase { "1.8.1", "1.8", VersionOrder::Same }, // prefix: see versionCoversOnlyPrefix
        OrderVerdictCase { "1.9", "1.10", VersionOrder::Older },
        OrderVerdictCase { "", "1.7", VersionOrder::Incomparable },
        OrderVerdictCase { "beta", "1.7", VersionOrder::Incomparable },
        OrderVerdictCase { "1.7", "...", VersionOrder::Incomparable },
        OrderVerdictCase { "", "", VersionOrder::Incomparable },
        OrderVerdictCase { "V1.2", "2", VersionOrder::Same }), // "V1" dropped: 2 vs 2
    [](const auto &info) { return "case" + std::to_string(info.index); });

struct PrefixCase {
    const char *device;
    const char *image;
    bool onlyPrefix;
};

void PrintTo(const PrefixCase &c, std::ostream *os)
{
    *os << "device \"" << c.device << "\" image \"" << c.image << '"';
}

class CoversOnlyPrefix : public ::testing::TestWithParam<PrefixCase> { };

TEST_P(CoversOnlyPrefix, WhenTheDeviceToldFewerPiecesThatAgree)
{
    const auto &c = GetParam();
    // The argument order matters: device "1.8" with image "1.8.1" gives true, and the reverse
    // gives false.
    EXPECT_EQ(versionCoversOnlyPrefix(QString::fromUtf8(c.device), QString::fromUtf8(c.image)), c.onlyPrefix);
}

// True needs at least one piece from the device, fewer than the image has, and agreement on each
// of them. A trailing zero counts as a piece: 1, 8 against 1, 8, 0 is a prefix, not a full match.
INSTANTIATE_TEST_SUITE_P(Table, CoversOnlyPrefix,
    ::testing::Values(PrefixCase { "1.8", "1.8.1", true }, PrefixCase { "1.8", "1.8.0", true },
        PrefixCase { "1", "1.8.1", true }, PrefixCase { "1.8", "01.8.2", true }, // numbers, not texts
        PrefixCase { "1.8", "1.8", false }, // a full match
        PrefixCase { "1.8.1", "1.8", false }, // the device told more, not less
        PrefixCase { "1.7", "1.8.1", false }, // differs: older, not a prefix
        PrefixCase { "1.8", "1.9.0", false }, PrefixCase { "", "1.8.1", false }, // nothing told
        PrefixCase { "1.8", "beta", false }, PrefixCase { "1.8", "", false }),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// ---- the newest release ----

struct NewestCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> entries; // version, release type; any order
    const char *expected; // version of the pick; nullptr: none
};

void PrintTo(const NewestCase &c, std::ostream *os)
{
    *os << c.name;
}

class NewestRelease : public ::testing::TestWithParam<NewestCase> { };

TEST_P(NewestRelease, SkipsEntriesWithoutAVersion)
{
    const auto &c = GetParam();
    QList<aws_object> listing;
    for (const auto &[version, release] : c.entries) {
        aws_object e;
        // Marks the entry as real, since the test reads loaded on the pick to tell a found release
        // from the empty result.
        e->loaded = true;
        e->version = QString::fromUtf8(version);
        e->releaseType = QString::fromUtf8(release);
        listing.append(e);
    }
    sortNewestFirst(listing);
    const aws_object pick = newestRelease(listing);
    if (!c.expected) {
        // When nothing qualifies the pick is an object that is not loaded, so its other fields are
        // not examined.
        EXPECT_FALSE(pick->loaded);
        return;
    }
    ASSERT_TRUE(pick->loaded);
    EXPECT_TRUE(pick.hasVersion());
    EXPECT_EQ(pick->version, QString::fromUtf8(c.expected));
    EXPECT_EQ(pick->releaseType, QStringLiteral("release"));
}

// In betaNotRelease "2.0" sorts first but has the type beta, so the pick moves on to "1.8". In
// textOnlyVersion "latest" is a release without numbers and gives way to "1.2".
INSTANTIATE_TEST_SUITE_P(Table, NewestRelease,
    ::testing::Values(
        NewestCase { "newestOfReleases", { { "1.8", "release" }, { "1.9", "release" } }, "1.9" },
        NewestCase { "betaNotRelease", { { "2.0", "beta" }, { "1.8", "release" } }, "1.8" },
        NewestCase { "versionlessOnly", { { "", "release" } }, nullptr },
        NewestCase { "textOnlyVersion", { { "latest", "release" }, { "1.2", "release" } }, "1.2" },
        NewestCase { "versionlessAmongReleases", { { "", "release" }, { "1.7", "release" } }, "1.7" },
        NewestCase { "noReleaseAtAll", { { "2.0", "beta" }, { "1.9", "internal" } }, nullptr },
        NewestCase { "empty", {}, nullptr }),
    [](const auto &info) { return std::string(info.param.name); });

// The pick does not rely on the sort having put versionless entries last.
TEST(NewestReleaseUnsorted, AVersionlessFirstEntryIsPassedOver)
{
    aws_object versionless, real;
    versionless->releaseType = real->releaseType = QStringLiteral("release");
    real->version = QStringLiteral("1.8");
    EXPECT_FALSE(versionless.hasVersion());
    // The versionless entry is passed first and the list is not sorted, so newestRelease has to
    // skip it by its own check.
    EXPECT_TRUE(newestRelease({ versionless, real }).sameEntry(real));
}

} // namespace
