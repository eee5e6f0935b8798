#include "InfoPacket.h"

#include <algorithm>

namespace {

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8)
        | (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool startsWithZeros(std::span<const std::uint8_t> b)
{
    return b.size() >= 2 && b[0] == 0 && b[1] == 0;
}

// True while the bytes seen so far are consistent with the start of a packet.
bool couldStartPacket(std::span<const std::uint8_t> b)
{
    return (b.empty() || b[0] == 0) && (b.size() < 2 || b[1] == 0);
}

} // namespace

std::optional<InfoPacket> InfoPacket::decode(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < kSize || !startsWithZeros(bytes))
        return std::nullopt;
    InfoPacket p;
    p.fw_ver_maj = le16(bytes, kMajorOffset);
    p.fw_ver_min = le16(bytes, kMinorOffset);
    p.serial_no = le32(bytes, kSerialOffset);
    return p;
}

InfoPacketAssembler::Result InfoPacketAssembler::feed(std::span<const std::uint8_t> chunk)
{
    Result result;
    if (chunk.size() >= InfoPacket::kSize) {
        m_pending.clear();
        if (auto packet = InfoPacket::decode(chunk)) {
            result.outcome = Outcome::Packet;
            result.packet = *packet;
        } else {
            result.outcome = Outcome::Unexpected;
        }
        return result;
    }

    // Only the bytes a packet still needs are kept; the rest of the chunk is ignored, as the
    // tail of a single long chunk would be.
    const std::size_t need = InfoPacket::kSize - m_pending.size();
    m_pending.insert(m_pending.end(), chunk.begin(), chunk.begin() + std::min(need, chunk.size()));
    if (!couldStartPacket(m_pending)) {
        m_pending.clear();
        result.outcome = Outcome::Unexpected;
        return result;
    }
    if (m_pending.size() < InfoPacket::kSize)
        return result; // Incomplete
    result.outcome = Outcome::Packet;
    result.packet = *InfoPacket::decode(m_pending);
    m_pending.clear();
    return result;
}
