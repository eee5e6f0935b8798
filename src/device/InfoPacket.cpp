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

} // namespace

std::optional<InfoPacket> InfoPacket::decode(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < kSize || bytes[0] != 0 || bytes[1] != 0)
        return std::nullopt;
    InfoPacket p;
    p.fw_ver_maj = le16(bytes, kMajorOffset);
    p.fw_ver_min = le16(bytes, kMinorOffset);
    p.serial_no = le32(bytes, kSerialOffset);
    return p;
}

void InfoPacketAssembler::reset()
{
    m_tailSize = 0;
    m_found.reset();
    m_conflict = false;
}

void InfoPacketAssembler::push(std::uint8_t byte)
{
    if (m_tailSize == m_tail.size()) {
        // The window that ends with this byte is complete.
        if (m_tail[0] == 0 && m_tail[1] == 0) {
            std::array<std::uint8_t, InfoPacket::kSize> window;
            std::copy(m_tail.begin(), m_tail.end(), window.begin());
            window.back() = byte;
            const auto packet = *InfoPacket::decode(window);
            if (!m_found)
                m_found = packet;
            else if (!m_found->sameIdentity(packet))
                m_conflict = true;
        }
        std::copy(m_tail.begin() + 1, m_tail.end(), m_tail.begin());
        --m_tailSize;
    }
    m_tail[m_tailSize++] = byte;
}

bool InfoPacketAssembler::windowStillOpen() const
{
    // Every kept byte starts a window that is not complete yet.
    for (std::size_t i = 0; i < m_tailSize; ++i)
        if (m_tail[i] == 0 && (i + 1 == m_tailSize || m_tail[i + 1] == 0))
            return true;
    return false;
}

InfoPacketAssembler::Result InfoPacketAssembler::feed(std::span<const std::uint8_t> chunk)
{
    Result result;
    // An ambiguous burst stays so whatever follows; its bytes are not kept.
    if (chunk.empty() || m_conflict)
        return result;
    const bool foundBefore = m_found.has_value();
    for (std::uint8_t byte : chunk) {
        push(byte);
        if (m_conflict) {
            m_tailSize = 0;
            return result;
        }
    }
    if (windowStillOpen()) {
        if (m_found && !foundBefore) {
            result.outcome = Outcome::Doubtful;
            result.packet = *m_found;
        }
        return result;
    }
    if (m_found) {
        result.outcome = Outcome::Packet;
        result.packet = *m_found;
    } else {
        result.outcome = Outcome::Unexpected;
    }
    reset();
    return result;
}

InfoPacketAssembler::Result InfoPacketAssembler::settle()
{
    // However quiet the line, the burst goes on until reset(): what follows may be the rest of the
    // answer, and read from a fresh start that rest could pass for a packet of its own.
    Result result;
    if (m_conflict) {
        result.outcome = Outcome::Ambiguous;
    } else if (m_found) {
        result.outcome = Outcome::Doubtful;
        result.packet = *m_found;
    }
    return result;
}
