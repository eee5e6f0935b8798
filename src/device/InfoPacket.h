#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The device's answer to the info request 0x10, all fields little-endian:
//   0..1  two zero bytes
//   2..5  not interpreted
//   6..7  firmware major version
//   8..9  firmware minor version
//  10..13 serial number
// Bytes from 14 on are ignored.
struct InfoPacket {
    static constexpr std::size_t kSize = 14;
    static constexpr std::size_t kMajorOffset = 6;
    static constexpr std::size_t kMinorOffset = 8;
    static constexpr std::size_t kSerialOffset = 10;

    std::uint16_t fw_ver_maj = 0;
    std::uint16_t fw_ver_min = 0;
    std::uint32_t serial_no = 0;

    // Decodes one packet; nothing when the bytes are too short or do not start with 0x00 0x00.
    static std::optional<InfoPacket> decode(std::span<const std::uint8_t> bytes);
};

// Serial reads may split a packet, and a stray byte may come before it. So:
//  - a chunk of at least 14 bytes is one packet on its own (bytes from 14 on are ignored), and
//    anything gathered before it is dropped: a whole packet never depends on earlier noise;
//  - shorter chunks are gathered while the bytes gathered could still start a packet (bytes 0
//    and 1 zero so far) and parsed once 14 are there; a gathered prefix that cannot start a
//    packet is dropped as unexpected. At most 13 bytes are ever kept.
class InfoPacketAssembler {
public:
    enum class Outcome { Incomplete, Unexpected, Packet };
    struct Result {
        Outcome outcome = Outcome::Incomplete;
        InfoPacket packet;
    };

    Result feed(std::span<const std::uint8_t> chunk);
    // Drops a partial packet (the port closed or reopened).
    void reset() { m_pending.clear(); }
    std::size_t pending() const { return m_pending.size(); }

private:
    std::vector<std::uint8_t> m_pending;
};
