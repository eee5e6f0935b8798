/*
 * Turns a device kind into its static name and a USB id pair into a kind, keeping no state.
 */
#include "DeviceTypes.h"

const char *toString(DeviceTypes type)
{
    switch (type) {
    case DeviceTypes::None:
        return "None";
    case DeviceTypes::Corvellian:
        return "Corvellian";
    case DeviceTypes::Tessaline:
        return "Tessaline";
    case DeviceTypes::DFU:
        return "DFU";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "None";
}

std::optional<DeviceTypes> deviceTypeForIds(std::int64_t vendorId, std::int64_t productId)
{
    // Product ids count only under this vendor: 0x1978 from another one matches nothing.
    if (vendorId != kVendorId)
        return std::nullopt;
    switch (productId) {
    case kCorvellianProductId:
        return DeviceTypes::Corvellian;
    case kTessalineProductId:
        return DeviceTypes::Tessaline;
    case kBootloaderProductId:
        return DeviceTypes::DFU;
    default:
        return std::nullopt;
    }
}
