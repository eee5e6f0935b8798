// The info-packet reader on arbitrary bytes cut into arbitrary chunks: it must never read past
// the bytes it was given, never hold more than a partial packet, and decode the same fields as
// a plain little-endian read.
#include "InfoPacket.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte seeds the chunk lengths, the rest is what the port delivered.
    unsigned seed = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    InfoPacketAssembler assembler;
    while (!rest.empty()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t len = std::min<std::size_t>(rest.size(), 1 + (seed >> 16) % 20);
        // A copy of exactly this chunk on the heap, so ASan sees any read past it.
        auto *chunk = static_cast<std::uint8_t *>(std::malloc(len));
        std::memcpy(chunk, rest.data(), len);
        const auto result = assembler.feed({ chunk, len });
        std::free(chunk);
        if (assembler.pending() >= InfoPacket::kSize)
            std::abort();
        if (result.outcome != InfoPacketAssembler::Outcome::Incomplete && assembler.pending() != 0)
            std::abort();
        rest = rest.subspan(len);
    }

    const auto whole = InfoPacket::decode(std::span(data, size));
    if (whole) {
        if (size < 14 || data[0] || data[1])
            std::abort();
        if (whole->fw_ver_maj != (data[6] | data[7] << 8) || whole->fw_ver_min != (data[8] | data[9] << 8))
            std::abort();
        const std::uint32_t serial
            = data[10] | data[11] << 8 | data[12] << 16 | static_cast<std::uint32_t>(data[13]) << 24;
        if (whole->serial_no != serial)
            std::abort();
    } else if (size >= 14 && !data[0] && !data[1]) {
        std::abort();
    }
    return 0;
}
