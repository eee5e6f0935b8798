#pragma once

// The device kinds the updater knows: how each one is recognised on USB and what the user, the
// command line and the store call it. This is the one place those facts are written: the code,
// the dialogs, the tests, the udev rule and the AppStream ids (generated at build time by
// corvellian-device-kinds) all read it. Adding a product is one row of CORVELLIAN_PRODUCTS.
// Plain C++ (no Qt), so that the build-time generator needs nothing else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// One row per product, in the order the window and the command line list them. The display name
// is also the text of log lines and of the bootloader records on disk; the command-line name is
// lower case and matched without regard to case; the store tag is the metadata
// "corvellian_device" value that admits an image for the product.
// clang-format off
#define CORVELLIAN_PRODUCTS(ROW)                                                                                    \
    /*  enumerator  display       command line  USB id          bootloader's id store prefix          store tag */  \
    ROW(Corvellian, "Corvellian", "corvellian", 0x1915, 0x1978, 0x1915, 0x521F, "corvellian_v",       "corvellian") \
    ROW(Tessaline,  "Tessaline",  "tessaline",  0x1915, 0x1979, 0x1915, 0x521F, "tessaline_update_V", "tessaline")

// `None` means nothing recognised yet; a classification never yields it (no match is an empty
// optional instead). `DFU` is a bootloader, which the products share: on its own it does not say
// which product it belongs to.
enum class DeviceTypes : std::uint8_t {
    None,
#define CORVELLIAN_PRODUCT_ENUMERATOR(name, ...) name,
    CORVELLIAN_PRODUCTS(CORVELLIAN_PRODUCT_ENUMERATOR)
#undef CORVELLIAN_PRODUCT_ENUMERATOR
    DFU,
};
// clang-format on

// A vendor and product id pair, as the USB device descriptor gives them.
struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    friend constexpr bool operator==(const UsbId &, const UsbId &) = default;
};

struct DeviceKind {
    DeviceTypes type = DeviceTypes::None;
    std::string_view displayName; // a string literal: data() is null-terminated
    std::string_view cliName; // lower case; matched without regard to case
    UsbId usb; // in normal mode
    UsbId bootloader; // the bootloader it restarts into for an update
    std::string_view storePrefix; // object keys of its images begin with this
    std::string_view storeTag;
};

namespace devicekinds {

inline constexpr DeviceKind kProducts[] = {
#define CORVELLIAN_PRODUCT_ROW(name, display, cli, vendor, product, bootVendor, bootProduct, prefix, tag)    \
    DeviceKind { DeviceTypes::name, display, cli, UsbId { vendor, product },                                 \
        UsbId { bootVendor, bootProduct }, prefix, tag },
    CORVELLIAN_PRODUCTS(CORVELLIAN_PRODUCT_ROW)
#undef CORVELLIAN_PRODUCT_ROW
};

// The bootloader as a kind of its own: its names and its place in the store (the whole bucket,
// images tagged "dfu"). Its USB ids are the products' `bootloader` ids.
inline constexpr DeviceKind kBootloader { DeviceTypes::DFU, "DFU", "bootloader", {}, {}, "", "dfu" };

// The products, in table order.
constexpr std::span<const DeviceKind> products()
{
    return kProducts;
}

// The product or bootloader row of `type`; nullptr for None.
const DeviceKind *byType(DeviceTypes type);
// The product whose command-line name is `name`, in any case ("Corvellian", "TESSALINE").
const DeviceKind *productByCliName(std::string_view name);
// The product whose display name is exactly `name`.
const DeviceKind *productByDisplayName(std::string_view name);
// A product in normal mode, or DFU for any product's bootloader. Both ids come from the same
// USB device: a vendor of one entry and a product of another never match.
std::optional<DeviceTypes> typeForUsbIds(std::int64_t vendor, std::int64_t product);

// Every USB id of ours, each once: the products' in table order, then their bootloaders'. What
// the udev rule and the AppStream metadata match.
std::span<const UsbId> allUsbIds();

} // namespace devicekinds

// The display name; "None" for None.
const char *toString(DeviceTypes type);

// One of the products in normal mode (not a bootloader, not nothing).
constexpr bool isProduct(DeviceTypes type)
{
    return type != DeviceTypes::None && type != DeviceTypes::DFU;
}

inline std::size_t qHash(DeviceTypes type, std::size_t seed = 0) noexcept
{
    return static_cast<std::size_t>(type) ^ seed;
}
