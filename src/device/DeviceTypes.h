#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

// The kinds of device the updater knows. `None` means nothing recognised yet; a classification
// never yields it (no match is an empty optional instead).
enum class DeviceTypes : std::uint8_t { None, Corvellian, Tessaline, DFU };

// The case name, used in log lines and as the display name.
const char *toString(DeviceTypes type);

// One of the two products in normal mode (not a bootloader, not nothing).
inline bool isProduct(DeviceTypes type)
{
    return type == DeviceTypes::Corvellian || type == DeviceTypes::Tessaline;
}

// The maker's vendor and the product ids of the identification table.
inline constexpr std::int64_t kVendorId = 0x1915;
inline constexpr std::int64_t kCorvellianProductId = 0x1978;
inline constexpr std::int64_t kTessalineProductId = 0x1979;
inline constexpr std::int64_t kBootloaderProductId = 0x521F;

// The identification table: both ids must come from the same device-tree entry.
std::optional<DeviceTypes> deviceTypeForIds(std::int64_t vendorId, std::int64_t productId);

inline std::size_t qHash(DeviceTypes type, std::size_t seed = 0) noexcept
{
    return static_cast<std::size_t>(type) ^ seed;
}
