// USB identification: the id table, the sysfs id parser, the ancestor walk and its log lines.
#include "DeviceKinds.h"
#include "DeviceTestSupport.h"
#include "FakeDevices.h"
#include "USBManager.h"
#include "UsbIds.h"

#include <QHash>
#include <gtest/gtest.h>

using fake::Node;

TEST(DeviceTypes, TextFormIsTheCaseName)
{
    EXPECT_STREQ(toString(DeviceTypes::None), "None");
    EXPECT_STREQ(toString(DeviceTypes::Corvellian), "Corvellian");
    EXPECT_STREQ(toString(DeviceTypes::Tessaline), "Tessaline");
    EXPECT_STREQ(toString(DeviceTypes::DFU), "DFU");
}

TEST(DeviceTypes, KeysAHashTable)
{
    QHash<DeviceTypes, int> seen;
    for (auto t : { DeviceTypes::None, DeviceTypes::Corvellian, DeviceTypes::Tessaline, DeviceTypes::DFU,
             DeviceTypes::Tessaline })
        ++seen[t];
    EXPECT_EQ(seen.size(), 4);
    EXPECT_EQ(seen.value(DeviceTypes::Tessaline), 2);
}

struct IdsCase {
    std::int64_t vendor, product;
    std::optional<DeviceTypes> type;
};

class IdentificationTable : public ::testing::TestWithParam<IdsCase> { };

TEST_P(IdentificationTable, BothIdsOfOneRowMustMatch)
{
    EXPECT_EQ(devicekinds::typeForUsbIds(GetParam().vendor, GetParam().product), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Rows, IdentificationTable,
    ::testing::Values(IdsCase { 0x1915, 0x1978, DeviceTypes::Corvellian },
        IdsCase { 0x1915, 0x1979, DeviceTypes::Tessaline }, IdsCase { 0x1915, 0x521F, DeviceTypes::DFU },
        IdsCase { 0x1915, 0x1234, std::nullopt }, IdsCase { 0x1916, 0x1978, std::nullopt },
        IdsCase { 0x1978, 0x1915, std::nullopt }, IdsCase { 0x1915 + (1LL << 32), 0x1978, std::nullopt },
        IdsCase { 0, 0, std::nullopt }));

struct IdTextCase {
    const char *text;
    std::optional<std::int64_t> value;
};

class UsbIdText : public ::testing::TestWithParam<IdTextCase> { };

TEST_P(UsbIdText, OnlyBareHexIsAnInteger)
{
    EXPECT_EQ(parseUsbId(GetParam().text), GetParam().value) << GetParam().text;
}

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
    std::optional<std::pair<std::int64_t, std::int64_t>> ids;
    QStringList lines;
};

class ReadVendorAndProduct : public ::testing::TestWithParam<ReadCase> { };

TEST_P(ReadVendorAndProduct, ResultAndLines)
{
    auto node = Node::make(nullptr, GetParam().snapshot);
    diag::Capture log;
    EXPECT_EQ(USBManager::readVendorAndProduct(fake::Entry(node)), GetParam().ids);
    EXPECT_EQ(log.lines(), GetParam().lines);
}

const QString kCreated = QStringLiteral("Successfully created CFProperties");
const QString kFailed = QStringLiteral("Failed to get vendorID and productID from properties");

PropertySnapshot props(std::initializer_list<std::pair<const QString, QVariant>> p)
{
    return PropertySnapshot::of(QVariantMap(p));
}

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
    static std::shared_ptr<Node> tty(
        std::shared_ptr<Node> parent, PropertySnapshot own = PropertySnapshot::of({}))
    {
        auto n = Node::make(std::move(parent), std::move(own));
        n->devnode = QStringLiteral("/dev/ttyACM0");
        return n;
    }
    diag::Capture log;
};

TEST_F(IdentifyDevice, TessalineOnTheNearestAncestorWithIds)
{
    fake::DeviceTree tree;
    auto t = tree.usbSerial(QStringLiteral("/dev/ttyACM0"), 0x1915, 0x1979);
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(t)), DeviceTypes::Tessaline);
    EXPECT_EQ(log.lines(),
        (QStringList { kCreated, kFailed, kCreated, QStringLiteral("Found vendorID: 6421, productID: 6521"),
            QStringLiteral("Checking parent device: vendorID = 6421, productID = 6521"),
            QStringLiteral("Device matched our criteria with device type: Tessaline") }));
}

TEST_F(IdentifyDevice, WalkStopsAtTheFirstMatch)
{
    auto top = Node::make(nullptr, Node::ids(0x1915, 0x1978));
    auto dfu = Node::make(top, Node::ids(0x1915, 0x521F));
    auto t = tty(dfu);
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(t)), DeviceTypes::DFU);
    EXPECT_EQ(top->propertyReads, 0);
    EXPECT_EQ(log.lines().last(), QStringLiteral("Device matched our criteria with device type: DFU"));
}

TEST_F(IdentifyDevice, UnknownProductOfOurVendorDoesNotStopTheWalk)
{
    auto top = Node::make(nullptr, Node::ids(0x1915, 0x1978));
    auto odd = Node::make(top, Node::ids(0x1915, 0x1234));
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(tty(odd))), DeviceTypes::Corvellian);
    EXPECT_TRUE(
        log.lines().contains(QStringLiteral("Checking parent device: vendorID = 6421, productID = 4660")));
}

TEST_F(IdentifyDevice, NoMatchAnywhereLogsNoVerdict)
{
    auto top = Node::make(nullptr, Node::ids(0x1915, 0x1234));
    auto other = Node::make(top, Node::ids(0x2341, 0x1978));
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(tty(other))), std::nullopt);
    EXPECT_EQ(log.lines(),
        (QStringList { kCreated, QStringLiteral("Found vendorID: 9025, productID: 6520"),
            QStringLiteral("Checking parent device: vendorID = 9025, productID = 6520"), kCreated,
            QStringLiteral("Found vendorID: 6421, productID: 4660"),
            QStringLiteral("Checking parent device: vendorID = 6421, productID = 4660") }));
}

TEST_F(IdentifyDevice, TheSerialDeviceItselfIsNeverExamined)
{
    auto plain = Node::make(nullptr);
    auto t = tty(plain, Node::ids(0x1915, 0x1978));
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(t)), std::nullopt);
    EXPECT_EQ(t->propertyReads, 0);
}

TEST_F(IdentifyDevice, NoParentMeansNoTypeAndNoLine)
{
    auto t = tty(nullptr, Node::ids(0x1915, 0x1978));
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(t)), std::nullopt);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(IdentifyDevice, UnreadableAndTextIdsAreSkippedAndTheWalkGoesOn)
{
    auto top = Node::make(nullptr, Node::ids(0x1915, 0x1978));
    auto text = Node::make(
        top, props({ { "idVendor", QStringLiteral("1915") }, { "idProduct", QStringLiteral("1978") } }));
    auto broken = Node::make(text, PropertySnapshot::failed(-13));
    EXPECT_EQ(USBManager::identifyDevice(fake::Entry(tty(broken))), DeviceTypes::Corvellian);
    EXPECT_EQ(log.lines().mid(0, 3),
        (QStringList { QStringLiteral("Error: IORegistryEntryCreateCFProperties failed with result -13"),
            kCreated, kFailed }));
}
