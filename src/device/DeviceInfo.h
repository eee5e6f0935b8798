#pragma once

#include "Published.h"

#include <QString>
#include <cstdint>

// Identity of the connected device, filled in from its info packet. Replaced, never cleared:
// SerialPortManager publishes a new, empty one each time a port opens or closes. Main thread only.
class DeviceInfo {
public:
    std::uint16_t fw_ver_maj = 0;
    std::uint16_t fw_ver_min = 0;
    std::uint32_t serial_no = 0;
    // serial_no in upper-case hexadecimal without leading zeros ("12A").
    observable::Published<QString> strSerial { nullptr, QString() };
    // "major.minor" in decimal ("1.7"); compared with catalog versions.
    observable::Published<QString> strFw_ver { nullptr, QString() };
    bool got_info = false;
};
