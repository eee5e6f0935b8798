#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The device's answer to the info request 0x10, all fields little-endian:
//   0..1  two zero bytes
//   2..5  not interpreted
//   6..7  firmware major version
//   8..9  firmware minor version
//  10..13 serial number
// Bytes from 14 on are ignored.
struct InfoPacket {
    static constexpr std::uint8_t kRequest = 0x10;
    static constexpr std::size_t kSize = 14;
    static constexpr std::size_t kMajorOffset = 6;
    static constexpr std::size_t kMinorOffset = 8;
    static constexpr std::size_t kSerialOffset = 10;

    std::uint16_t fw_ver_maj = 0;
    std::uint16_t fw_ver_min = 0;
    std::uint32_t serial_no = 0;

    // Decodes one packet; nothing when the bytes are too short or do not start with 0x00 0x00.
    static std::optional<InfoPacket> decode(std::span<const std::uint8_t> bytes);

    bool sameIdentity(const InfoPacket &o) const
    {
        return fw_ver_maj == o.fw_ver_maj && fw_ver_min == o.fw_ver_min && serial_no == o.serial_no;
    }
};

// Finds the packet in what the port delivers: reads may split it, and stray bytes (a 0x00 or
// 0xFF from the line, text) may come before or after it in the same read or in others.
//
// The only framing is the two leading zero bytes, so any 14 bytes starting with 0x00 0x00 may be
// the packet: a stray 0x00 before the packet makes one more such window, which reads 1.7 as
// 257.1792. So the bytes of one burst are looked at as a whole, every window that starts with two
// zeros a candidate:
//  - candidates that disagree on the identity make the burst ambiguous: nothing is taken from it;
//  - a packet is certain as soon as exactly one identity is seen and no window that is still
//    being read could start a different one; that ends the burst;
//  - one identity with such a window still open is doubtful, however long the line stays quiet:
//    the open window may be the real packet whose last byte is late, what came before it being
//    noise ("00" + the packet's first 13 bytes is a packet of its own). Only a second answer can
//    tell, so the caller asks again (SerialPortManager). Every packet that ends in a zero byte
//    (any serial below 0x1000000) leaves such a window open.
// Timing decides nothing: a quiet line (settle) only says where the burst stands. A burst ends
// with a certain packet, with bytes that hold no window (dropped as unexpected), or with reset().
// A partial packet is kept however long the pause before its rest. At most 13 bytes are kept.
class InfoPacketAssembler {
public:
    enum class Outcome {
        Incomplete, // waiting for more bytes
        Unexpected, // bytes that hold no packet were dropped
        Packet, // exactly one identity in the burst, and no other can follow
        Doubtful, // one identity so far, but an open window could still start another
        Ambiguous, // the burst reads as more than one identity; its further bytes are dropped
    };
    struct Result {
        Outcome outcome = Outcome::Incomplete;
        InfoPacket packet;
    };

    // Doubtful once, from the read in which the identity's window completed; the burst goes on.
    Result feed(std::span<const std::uint8_t> chunk);
    // The line went quiet: says what the burst is so far (Ambiguous, Doubtful, or Incomplete when
    // no complete window was seen). Nothing is dropped: only reset() ends a burst.
    Result settle();
    // A candidate was seen: settle() has something to say.
    bool waiting() const { return m_found || m_conflict; }
    // Drops the burst (the port closed or reopened, or the device is asked again).
    void reset();
    std::size_t pending() const { return m_tailSize; }

private:
    void push(std::uint8_t byte);
    bool windowStillOpen() const;

    // The last bytes of the burst, which may start a window not yet complete.
    std::array<std::uint8_t, InfoPacket::kSize - 1> m_tail {};
    std::size_t m_tailSize = 0;
    std::optional<InfoPacket> m_found;
    bool m_conflict = false;
};
