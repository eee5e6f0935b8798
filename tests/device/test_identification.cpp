// USB identification: the id table, the sysfs id parser, the ancestor walk and its log lines.
#include "DeviceKinds.h"
#include "DeviceTestSupport.h"
#include "FakeDevices.h"
#include "USBManager.h"
#include "UsbIds.h"

#include <QHash>
#include <algorithm>
#include <gtest/gtest.h>
#include <set>

using fake::Node;

// Checks how a USB device becomes a DeviceTypes value. The first suites hold the kind table to its
// rules: unique keys, name lookups, and vendor and product ids matched as a pair. Next come the
// hex text of ids and readVendorAndProduct on a single entry. The last fixture builds trees of
// fake nodes and runs identifyDevice from a tty upwards, comparing the verdict and, in most cases,
// the captured log lines. Expected ids are largely taken from the table itself, so a new row is
// covered without new cases.
TEST(DeviceTypes, TextFormIsTheCaseName)
{
    // Log lines and the bootloader records on disk hold these: a renamed row must not change them.
    EXPECT_STREQ(toString(DeviceTypes::None), "None");
    EXPECT_STREQ(toString(DeviceTypes::Corvellian), "Corvellian");
    EXPECT_STREQ(toString(DeviceTypes::Tessaline), "Tessaline");
    EXPECT_STREQ(toString(DeviceTypes::DFU), "DFU");
}

TEST(DeviceTypes, KeysAHashTable)
{
    // Tessaline is listed twice among five values, so four keys with a count of 2 show that equal
    // values hash to the same slot and different ones stay apart.
    QHash<DeviceTypes, int> seen;
    for (auto t : { DeviceTypes::None, DeviceTypes::Corvellian, DeviceTypes::Tessaline, DeviceTypes::DFU,
             DeviceTypes::Tessaline })
        ++seen[t];
    EXPECT_EQ(seen.size(), 4);
    EXPECT_EQ(seen.value(DeviceTypes::Tessaline), 2);
}

// What a new row must not break: every lookup needs its key to be one product's only.
TEST(DeviceKindsTable, EachProductIsToldApartByEveryKey)
{
    const auto products = devicekinds::products();
    // With an empty table the loops below would pass without checking anything, so the test stops
    // here instead.
    ASSERT_FALSE(products.empty());
    std::set<std::string> display, cli, prefixes, tags;
    std::set<std::pair<int, int>> ids;
    for (const DeviceKind &kind : products) {
        SCOPED_TRACE(std::string(kind.displayName));
        EXPECT_TRUE(isProduct(kind.type));
        // Compares addresses: the lookup must hand back this very row, not another one with equal
        // contents.
        EXPECT_EQ(devicekinds::byType(kind.type), &kind);
        // insert().second is false when the value is already in the set, which is how a key shared
        // with an earlier row shows up here and in the checks below.
        EXPECT_TRUE(display.insert(std::string(kind.displayName)).second);
        // Folded to lower case first, so two names that differ only in case count as the same key,
        // just as they would to the case-blind command line lookup.
        EXPECT_TRUE(
            cli.insert(QString::fromLatin1(QByteArrayView(kind.cliName)).toLower().toStdString()).second);
        // The table itself must hold the name in lower case; folding it may change nothing.
        EXPECT_EQ(QString::fromLatin1(QByteArrayView(kind.cliName)).toLower().toStdString(), kind.cliName);
        // Every string starts with the empty one, so an empty prefix would claim the names of all
        // other products.
        EXPECT_FALSE(kind.storePrefix.empty());
        EXPECT_TRUE(tags.insert(std::string(kind.storeTag)).second);
        EXPECT_TRUE(ids.insert({ kind.usb.vendor, kind.usb.product }).second);
        // A key of one product's must not also start with another's prefix (LocalImage names).
        for (const std::string &prefix : prefixes) {
            // The set holds prefixes of earlier rows only, so both directions are tried: with "ab"
            // and "abc", one of the two checks fails whichever row comes first. Equal prefixes
            // fail both.
            EXPECT_FALSE(QString::fromStdString(prefix).startsWith(
                QLatin1StringView(QByteArrayView(kind.storePrefix)), Qt::CaseInsensitive));
            EXPECT_FALSE(QLatin1StringView(QByteArrayView(kind.storePrefix))
                             .startsWith(QString::fromStdString(prefix), Qt::CaseInsensitive));
        }
        // Added after the loop so that a row is not compared with itself. The result of insert
        // needs no check, since the loop has already refused an equal prefix.
        prefixes.insert(std::string(kind.storePrefix));
    }
    // A product in normal mode is never mistaken for a bootloader, nor the other way round.
    for (const DeviceKind &kind : products)
        EXPECT_FALSE(ids.count({ kind.bootloader.vendor, kind.bootloader.product }));
    EXPECT_FALSE(tags.count(std::string(devicekinds::kBootloader.storeTag)));
    // The bootloader has a row that byType finds although it is not one of the products, whereas
    // None has no row, so callers of byType must expect a null pointer.
    EXPECT_EQ(devicekinds::byType(DeviceTypes::DFU), &devicekinds::kBootloader);
    EXPECT_EQ(devicekinds::byType(DeviceTypes::None), nullptr);
}

// One text put to both lookups; nullopt means that the lookup must find no row.
struct NameCase {
    const char *text;
    std::optional<DeviceTypes> byCli;
    std::optional<DeviceTypes> byDisplay;
};

class DeviceKindNames : public ::testing::TestWithParam<NameCase> { };

TEST_P(DeviceKindNames, CommandLineNamesInAnyCaseDisplayNamesExactly)
{
    // Turns a missing row into nullopt, so that a miss is compared like any other result and a
    // null pointer is not dereferenced.
    const auto typeOf
        = [](const DeviceKind *kind) { return kind ? std::optional(kind->type) : std::nullopt; };
    EXPECT_EQ(typeOf(devicekinds::productByCliName(GetParam().text)), GetParam().byCli);
    EXPECT_EQ(typeOf(devicekinds::productByDisplayName(GetParam().text)), GetParam().byDisplay);
}

// "corvellian" is found by the command line lookup alone, "Corvellian" by both. The variants with
// a trailing space, a letter too few and a letter too many show that the whole text must match,
// with no trimming and no prefix search.
INSTANTIATE_TEST_SUITE_P(Names, DeviceKindNames,
    ::testing::Values(NameCase { "corvellian", DeviceTypes::Corvellian, std::nullopt },
        NameCase { "Corvellian", DeviceTypes::Corvellian, DeviceTypes::Corvellian },
        NameCase { "TESSALINE", DeviceTypes::Tessaline, std::nullopt },
        NameCase { "Tessaline", DeviceTypes::Tessaline, DeviceTypes::Tessaline },
        // The bootloader is no product to ask for, nor to have a record of.
        NameCase { "bootloader", std::nullopt, std::nullopt }, NameCase { "DFU", std::nullopt, std::nullopt },
        NameCase { "", std::nullopt, std::nullopt }, NameCase { "corvellian ", std::nullopt, std::nullopt },
        NameCase { "corvellia", std::nullopt, std::nullopt },
        NameCase { "corvellianx", std::nullopt, std::nullopt }));

TEST(DeviceKindsTable, EveryUsbIdOnceProductsFirst)
{
    // Built in the required order: the products' own ids in table order, then the bootloader ids
    // in order of first appearance.
    std::vector<UsbId> expected;
    for (const DeviceKind &kind : devicekinds::products())
        expected.push_back(kind.usb);
    for (const DeviceKind &kind : devicekinds::products()) {
        // Rows may share a bootloader id, which is then listed once: two products with one common
        // bootloader give three entries, not four.
        if (std::find(expected.begin(), expected.end(), kind.bootloader) == expected.end())
            expected.push_back(kind.bootloader);
    }
    const auto all = devicekinds::allUsbIds();
    // Comparing whole vectors makes order and repeats count, not just which ids are present.
    EXPECT_EQ(std::vector<UsbId>(all.begin(), all.end()), expected);
}

struct IdsCase {
    std::string name;
    // 64 bits wide, so that a case can hold ids too large for the 16 bits of a real USB id.
    std::int64_t vendor, product;
    std::optional<DeviceTypes> type;
};

// From the table: each row's ids, its bootloader's, and near misses of them.
std::vector<IdsCase> identificationCases()
{
    std::vector<IdsCase> cases;
    for (const DeviceKind &kind : devicekinds::products()) {
        const std::string name(kind.cliName);
        const std::int64_t v = kind.usb.vendor, p = kind.usb.product;
        cases.push_back({ name, v, p, kind.type });
        cases.push_back(
            { name + "Bootloader", kind.bootloader.vendor, kind.bootloader.product, DeviceTypes::DFU });
        // The product id is right and the vendor is off by one, so a lookup by product alone would
        // be caught.
        cases.push_back({ name + "OtherVendor", v + 1, p, std::nullopt });
        cases.push_back({ name + "Swapped", p, v, std::nullopt });
        // Adds a bit above the low 32: 0x1915 becomes 0x100001915. Narrowing to 32 bits before
        // comparing would drop that bit and wrongly match.
        cases.push_back({ name + "VendorPast32Bits", v + (1LL << 32), p, std::nullopt });
        // The same trap at 16 bits: a product id of 0x1978 becomes 0x11978, which would match
        // again if it were cut to 16 bits.
        cases.push_back({ name + "ProductPast16Bits", v, p + (1LL << 16), std::nullopt });
    }
    // The vendor is a real one from the table, so the product id alone has to rule this out.
    cases.push_back({ "unknownProduct", devicekinds::products().front().usb.vendor, 0x1234, std::nullopt });
    cases.push_back({ "zeros", 0, 0, std::nullopt });
    return cases;
}

class IdentificationTable : public ::testing::TestWithParam<IdsCase> { };

TEST_P(IdentificationTable, BothIdsOfOneRowMustMatch)
{
    EXPECT_EQ(devicekinds::typeForUsbIds(GetParam().vendor, GetParam().product), GetParam().type);
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores and wants no repeats. A cliName containing a hyphen would therefore break this
// suite.
INSTANTIATE_TEST_SUITE_P(Rows, IdentificationTable, ::testing::ValuesIn(identificationCases()),
    [](const auto &info) { return info.param.name; });

struct IdTextCase {
    const char *text;
    std::optional<std::int64_t> value;
};

class UsbIdText : public ::testing::TestWithParam<IdTextCase> { };

TEST_P(UsbIdText, OnlyBareHexIsAnInteger)
{
    EXPECT_EQ(parseUsbId(GetParam().text), GetParam().value) << GetParam().text;
}

// The limit is fifteen digits: 7fffffffffffffff would fit a signed 64-bit integer but has sixteen
// and is refused, while fifteen f's pass. "0000" is a valid zero, distinct from nullopt. Nothing
// is trimmed, so a trailing newline must be removed before the text gets here.
INSTANTIATE_TEST_SUITE_P(Texts, UsbIdText,
    ::testing::Values(IdTextCase { "1915", 0x1915 }, IdTextCase { "521f", 0x521F },
        IdTextCase { "521F", 0x521F }, IdTextCase { "0000", 0 },
        IdTextCase { "7fffffffffffffff", std::nullopt }, // 16 digits: too long
        IdTextCase { "fffffffffffffff", 0xfffffffffffffffLL }, IdTextCase { "", std::nullopt },
        IdTextCase { "0x1915", std::nullopt }, IdTextCase { "19 15", std::nullopt },
        IdTextCase { "-1", std::nullopt }, IdTextCase { "zzzz", std::nullopt },
        IdTextCase { "1915\n", std::nullopt }, IdTextCase { "abcg", std::nullopt }));

// readVendorAndProduct for one entry: its result and its exact lines.
struct ReadCase {
    const char *name;
    PropertySnapshot snapshot;
    // nullopt unless both ids could be read as numbers; one alone is not reported.
    std::optional<std::pair<std::int64_t, std::int64_t>> ids;
    QStringList lines;
};

class ReadVendorAndProduct : public ::testing::TestWithParam<ReadCase> { };

TEST_P(ReadVendorAndProduct, ResultAndLines)
{
    // The node has no parent, so the result and the lines can come from this one entry only.
    auto node = Node::make(nullptr, GetParam().snapshot);
    diag::Capture log;
    EXPECT_EQ(USBManager::readVendorAndProduct(fake::Entry(node)), GetParam().ids);
    EXPECT_EQ(log.lines(), GetParam().lines);
}

// kCreated is logged once the read itself succeeds, whatever the dictionary holds; kFailed follows
// it when the two ids are not both there as numbers.
const QString kCreated = QStringLiteral("Successfully created CFProperties");
const QString kFailed = QStringLiteral("Failed to get vendorID and productID from properties");

PropertySnapshot props(std::initializer_list<std::pair<const QString, QVariant>> p)
{
    return PropertySnapshot::of(QVariantMap(p));
}

// There are four outcomes: a failed read logs its code alone, a missing dictionary logs kCreated
// alone, incomplete or textual ids add kFailed, and two numbers add the found line. That line is
// decimal, so 0x1915 appears as 6421. Plain int values are accepted as well as qint64, but the
// text "1915" is not converted.
INSTANTIATE_TEST_SUITE_P(Snapshots, ReadVendorAndProduct,
    ::testing::Values(
        ReadCase { "ids", Node::ids(0x1915, 0x1979), std::pair<std::int64_t, std::int64_t>(6421, 6521),
            { kCreated, QStringLiteral("Found vendorID: 6421, productID: 6521") } },
        ReadCase { "failedRead", PropertySnapshot::failed(-5), std::nullopt,
            { QStringLiteral("Error: IORegistryEntryCreateCFProperties failed with result -5") } },
        ReadCase { "noDictionary", PropertySnapshot { 0, std::nullopt }, std::nullopt, { kCreated } },
        ReadCase { "empty", props({}), std::nullopt, { kCreated, kFailed } },
        ReadCase { "vendorOnly", props({ { "idVendor", QVariant::fromValue<qint64>(0x1915) } }), std::nullopt,
            { kCreated, kFailed } },
        ReadCase { "productOnly", props({ { "idProduct", QVariant::fromValue<qint64>(0x1978) } }),
            std::nullopt, { kCreated, kFailed } },
        ReadCase { "vendorAsText",
            props({ { "idVendor", QStringLiteral("1915") },
                { "idProduct", QVariant::fromValue<qint64>(0x1978) } }),
            std::nullopt, { kCreated, kFailed } },
        ReadCase { "productAsText",
            props({ { "idVendor", QVariant::fromValue<qint64>(0x1915) },
                { "idProduct", QStringLiteral("zz") } }),
            std::nullopt, { kCreated, kFailed } },
        ReadCase { "intProperties", props({ { "idVendor", 6421 }, { "idProduct", 6520 } }),
            std::pair<std::int64_t, std::int64_t>(6421, 6520),
            { kCreated, QStringLiteral("Found vendorID: 6421, productID: 6520") } }),
    [](const auto &info) { return std::string(info.param.name); });

// identifyDevice over trees.
class IdentifyDevice : public ::testing::Test {
protected:
    // Builds the leaf from which the walk starts. Its own properties default to an empty
    // dictionary, and tests that pass ids here do so to show that they are ignored.
    static std::shared_ptr<Node> tty(
        std::shared_ptr<Node> parent, PropertySnapshot own = PropertySnapshot::of({}))
    {
        auto n = Node::make(std::move(parent), std::move(own));
        n->devnode = QStringLiteral("/dev/ttyACM0");
        return n;
    }
    static QString found(UsbId id)
    {
        return QStringLiteral("Found vendorID: %1, productID: %2").arg(id.vendor).arg(id.product);
    }
    // Written by the walk after readVendorAndProduct has logged its found line, so for an ancestor
    // with ids the order is kCreated, found, checking.
    static QString checking(UsbId id)
    {
        return QStringLiteral("Checking parent device: vendorID = %1, productID = %2")
            .arg(id.vendor)
            .arg(id.product);
    }
    // Must stay declared before unknown and foreign: members are initialised in order of
    // declaration, and both of those read it.
    const UsbId corvellian = fake::usbIdOf(DeviceTypes::Corvellian);
    const UsbId tessaline = fake::usbIdOf(DeviceTypes::Tessaline);
    const UsbId bootloader = fake::usbIdOf(DeviceTypes::DFU);
    // Our vendor's, but no product of ours; and another vendor's with our product id.
    const UsbId unknown { corvellian.vendor, 0x1234 };
    const UsbId foreign { 0x2341, corvellian.product };
    // GoogleTest makes a new fixture object for each test, so the capture is running before the
    // body starts and holds the lines of that test alone.
    diag::Capture log;
};

TEST_F(IdentifyDevice, TessalineOnTheNearestAncestorWithIds)
{
    fake::DeviceTree tree;
    auto t = tree.usbSerial(QStringLiteral("/dev/ttyACM0"), DeviceTypes::Tessaline);
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(t)), DeviceTypes::Tessaline);
    // The first two lines come from a nearer ancestor that has properties but no ids. The walk
    // passes it and matches on the next one up.
    EXPECT_EQ(log.lines(),
        (QStringList { kCreated, kFailed, kCreated, found(tessaline), checking(tessaline),
            QStringLiteral("Device matched our criteria with device type: Tessaline") }));
}

TEST_F(IdentifyDevice, WalkStopsAtTheFirstMatch)
{
    auto top = Node::make(nullptr, Node::ids(corvellian));
    auto dfu = Node::make(top, Node::ids(bootloader));
    auto t = tty(dfu);
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(t)), DeviceTypes::DFU);
    // The top node would match as well, so zero reads prove that the walk ended at the bootloader
    // below it and did not go on to look for a better answer.
    EXPECT_EQ(top->propertyReads, 0);
    EXPECT_EQ(log.lines().last(), QStringLiteral("Device matched our criteria with device type: DFU"));
}

TEST_F(IdentifyDevice, UnknownProductOfOurVendorDoesNotStopTheWalk)
{
    auto top = Node::make(nullptr, Node::ids(corvellian));
    auto odd = Node::make(top, Node::ids(unknown));
    // The nearest ancestor shares the vendor but not the product. It is logged as checked, then
    // the walk goes on and takes the type from the node above.
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(tty(odd))), DeviceTypes::Corvellian);
    EXPECT_TRUE(log.lines().contains(checking(unknown)));
}

TEST_F(IdentifyDevice, NoMatchAnywhereLogsNoVerdict)
{
    auto top = Node::make(nullptr, Node::ids(unknown));
    auto other = Node::make(top, Node::ids(foreign));
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(tty(other))), std::nullopt);
    // Nearest ancestor first, then the one above it. Without a match the log simply ends after the
    // last checking line.
    EXPECT_EQ(log.lines(),
        (QStringList {
            kCreated, found(foreign), checking(foreign), kCreated, found(unknown), checking(unknown) }));
}

TEST_F(IdentifyDevice, TheSerialDeviceItselfIsNeverExamined)
{
    auto plain = Node::make(nullptr);
    // The tty carries ids that would match and its parent has none to offer, so any result but
    // nullopt would mean that the tty's own properties were used.
    auto t = tty(plain, Node::ids(corvellian));
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(t)), std::nullopt);
    EXPECT_EQ(t->propertyReads, 0);
}

TEST_F(IdentifyDevice, NoParentMeansNoTypeAndNoLine)
{
    auto t = tty(nullptr, Node::ids(corvellian));
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(t)), std::nullopt);
    // Running out of ancestors is not an error: with no parent to read, not even a failure line is
    // written.
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(IdentifyDevice, UnreadableAndTextIdsAreSkippedAndTheWalkGoesOn)
{
    auto top = Node::make(nullptr, Node::ids(corvellian));
    // Four digits padded with zeros, the form parseUsbId accepts. The ids are thus correct as text
    // and are skipped purely because the walk wants numbers.
    const auto hex = [](int id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')); };
    auto text = Node::make(
        top, props({ { "idVendor", hex(corvellian.vendor) }, { "idProduct", hex(corvellian.product) } }));
    auto broken = Node::make(text, PropertySnapshot::failed(-13));
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(tty(broken))), DeviceTypes::Corvellian);
    // The unreadable node is nearest and gives the error line, and the node with textual ids gives
    // the next two. The remaining lines belong to the top node and are left out of the comparison.
    EXPECT_EQ(log.lines().mid(0, 3),
        (QStringList { QStringLiteral("Error: IORegistryEntryCreateCFProperties failed with result -13"),
            kCreated, kFailed }));
}
