// The info-packet reader on arbitrary bytes cut into arbitrary chunks. It must never read past
// the chunk it was given, never keep more than a partial packet, take every chunk of 14 bytes or
// more on its own whatever came before, and decode gathered pieces exactly as one chunk.
#include "InfoPacket.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::uint16_t le16(const std::uint8_t *b)
{
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t le32(const std::uint8_t *b)
{
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The fields of a packet that starts at `b`, read independently of InfoPacket.
void expectFields(const InfoPacket &p, const std::uint8_t *b)
{
    if (p.fw_ver_maj != le16(b + 6) || p.fw_ver_min != le16(b + 8) || p.serial_no != le32(b + 10))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte seeds the chunk lengths (1 to 20, so both pieces and whole packets), the
    // rest is what the port delivered.
    unsigned seed = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    InfoPacketAssembler assembler;
    std::vector<std::uint8_t> gathered; // short chunks since the last outcome
    while (!rest.empty()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t len = std::min<std::size_t>(rest.size(), 1 + (seed >> 16) % 20);
        // A copy of exactly this chunk on the heap, so ASan sees any read past it.
        auto *chunk = static_cast<std::uint8_t *>(std::malloc(len));
        std::memcpy(chunk, rest.data(), len);
        const auto result = assembler.feed({ chunk, len });
        using Outcome = InfoPacketAssembler::Outcome;

        if (assembler.pending() >= InfoPacket::kSize)
            std::abort();
        if (result.outcome != Outcome::Incomplete && assembler.pending() != 0)
            std::abort();
        if (len >= InfoPacket::kSize) {
            // A whole chunk: what came before must not matter.
            const bool packet = chunk[0] == 0 && chunk[1] == 0;
            if (result.outcome != (packet ? Outcome::Packet : Outcome::Unexpected))
                std::abort();
            if (packet)
                expectFields(result.packet, chunk);
            gathered.clear();
        } else {
            gathered.insert(gathered.end(), chunk, chunk + len);
            const bool couldStart = gathered[0] == 0 && (gathered.size() < 2 || gathered[1] == 0);
            if (!couldStart) {
                if (result.outcome != Outcome::Unexpected)
                    std::abort();
                gathered.clear();
            } else if (gathered.size() < InfoPacket::kSize) {
                if (result.outcome != Outcome::Incomplete || assembler.pending() != gathered.size())
                    std::abort();
            } else {
                if (result.outcome != Outcome::Packet)
                    std::abort();
                expectFields(result.packet, gathered.data());
                gathered.clear();
            }
        }
        std::free(chunk);
        rest = rest.subspan(len);
    }

    const auto whole = InfoPacket::decode(std::span(data, size));
    if (whole) {
        if (size < 14 || data[0] || data[1])
            std::abort();
        expectFields(*whole, data);
    } else if (size >= 14 && !data[0] && !data[1]) {
        std::abort();
    }
    return 0;
}
