/*
 * Looks up rows of the constexpr device table by type, name or USB ids, and derives from it the
 * list of distinct ids. The lookups are linear scans that stop at the first match. Row pointers
 * lead into static tables, so they stay valid for the whole run; no match gives nullptr or an
 * empty optional.
 */
#include "DeviceKinds.h"

#include <algorithm>
#include <vector>

namespace {

bool sameIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size check comes first because std::equal reads as many characters of b as a has.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is(const UsbId &id, std::int64_t vendor, std::int64_t product)
{
    // Compared at 64 bits, so 0x11915 does not pass for vendor 0x1915, as it would if cut to 16.
    return id.vendor == vendor && id.product == product;
}

} // namespace

namespace devicekinds {

const DeviceKind *byType(DeviceTypes type)
{
    if (type == DeviceTypes::DFU)
        return &kBootloader;
    for (const DeviceKind &kind : kProducts) {
        if (kind.type == type)
            return &kind;
    }
    return nullptr;
}

const DeviceKind *productByCliName(std::string_view name)
{
    for (const DeviceKind &kind : kProducts) {
        if (sameIgnoringAsciiCase(kind.cliName, name))
            return &kind;
    }
    return nullptr;
}

const DeviceKind *productByDisplayName(std::string_view name)
{
    for (const DeviceKind &kind : kProducts) {
        if (kind.displayName == name)
            return &kind;
    }
    return nullptr;
}

std::optional<DeviceTypes> typeForUsbIds(std::int64_t vendor, std::int64_t product)
{
    for (const DeviceKind &kind : kProducts) {
        if (is(kind.usb, vendor, product))
            return kind.type;
    }
    for (const DeviceKind &kind : kProducts) {
        if (is(kind.bootloader, vendor, product))
            return DeviceTypes::DFU;
    }
    return std::nullopt;
}

std::span<const UsbId> allUsbIds()
{
    // Static, since the returned span only points into this vector.
    static const std::vector<UsbId> ids = [] {
        std::vector<UsbId> all;
        const auto add = [&](const UsbId &id) {
            // Both products share the bootloader 0x1915:0x521F, so the two rows give three ids,
            // not four.
            if (std::find(all.begin(), all.end(), id) == all.end())
                all.push_back(id);
        };
        for (const DeviceKind &kind : kProducts)
            add(kind.usb);
        for (const DeviceKind &kind : kProducts)
            add(kind.bootloader);
        return all;
    }();
    return ids;
}

} // namespace devicekinds

const char *toString(DeviceTypes type)
{
    const DeviceKind *kind = devicekinds::byType(type);
    return kind ? kind->displayName.data() : "None";
}
