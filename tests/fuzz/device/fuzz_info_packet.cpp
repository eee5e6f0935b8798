// The info-packet reader on bytes cut into arbitrary reads. Two passes over each input:
//  - the input as it comes: no read past a chunk, never more than a partial packet kept, nothing
//    after a reset;
//  - one valid packet built from the input with up to 13 noise bytes before and after it (any
//    bytes, so 0x00, 0xFF and text among them), cut into arbitrary reads, with or without pauses
//    (the line going quiet) where the noise meets the packet and between any two reads: the
//    reader may report that packet's identity as certain or none, never another one; a doubtful
//    identity is none. Without noise it must report the packet, certain or doubtful.
#include "InfoPacket.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Outcome = InfoPacketAssembler::Outcome;

std::uint16_t le16(const std::uint8_t *b)
{
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t le32(const std::uint8_t *b)
{
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The fields of a packet that starts at `b`, read independently of InfoPacket.
bool hasFields(const InfoPacket &p, const std::uint8_t *b)
{
    return p.fw_ver_maj == le16(b + 6) && p.fw_ver_min == le16(b + 8) && p.serial_no == le32(b + 10);
}

struct Cutter {
    unsigned seed;
    bool pauses = false; // the line may go quiet between any two reads
    // 1 to 20 bytes: pieces of a packet as well as whole ones with noise.
    std::size_t next(std::size_t left)
    {
        seed = seed * 1103515245u + 12345u;
        return std::min<std::size_t>(left, 1 + (seed >> 16) % 20);
    }
    // After the read next() cut: one in two, from another bit of the same state.
    bool pauseAfter() const { return pauses && (seed >> 28) & 1; }
};

// Feeds `bytes` in arbitrary reads; each read is a heap copy of exactly its bytes, so ASan sees
// a read past it. Calls `seen` with every outcome.
template <typename Seen>
void feedInReads(
    InfoPacketAssembler &assembler, Cutter &cut, const std::vector<std::uint8_t> &bytes, Seen seen)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t len = cut.next(bytes.size() - at);
        auto *chunk = static_cast<std::uint8_t *>(std::malloc(len));
        std::memcpy(chunk, bytes.data() + at, len);
        const auto result = assembler.feed({ chunk, len });
        std::free(chunk);
        if (assembler.pending() >= InfoPacket::kSize)
            std::abort();
        seen(result);
        at += len;
        if (cut.pauseAfter())
            seen(assembler.settle());
    }
}

void asItComes(const std::uint8_t *data, std::size_t size)
{
    InfoPacketAssembler assembler;
    Cutter cut { data[0] };
    feedInReads(assembler, cut, std::vector<std::uint8_t>(data + 1, data + size), [](const auto &) {});
    assembler.settle();
    if (assembler.pending() >= InfoPacket::kSize)
        std::abort();
    assembler.reset();
    if (assembler.pending() != 0 || assembler.waiting())
        std::abort();
}

void oneAnswerInNoise(const std::uint8_t *data, std::size_t size)
{
    // Byte 0 seeds the cuts; byte 1 the noise lengths; byte 2 the pauses; then the packet's bytes
    // 2..13, then the noise. Missing bytes are zero.
    auto at = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
    const std::size_t before = at(1) % 14;
    const std::size_t after = (at(1) >> 4) % 14;
    const bool pauseBefore = (at(2) & 1) != 0;
    const bool pauseAfter = (at(2) & 2) != 0;
    std::vector<std::uint8_t> packet(InfoPacket::kSize, 0);
    for (std::size_t i = 2; i < InfoPacket::kSize; ++i)
        packet[i] = at(1 + i);
    std::vector<std::uint8_t> noiseBefore, noiseAfter;
    for (std::size_t i = 0; i < before; ++i)
        noiseBefore.push_back(at(15 + i));
    for (std::size_t i = 0; i < after; ++i)
        noiseAfter.push_back(at(15 + before + i));

    InfoPacketAssembler assembler;
    Cutter cut { at(0), (at(2) & 4) != 0 };
    int reported = 0;
    int doubtful = 0;
    auto check = [&](const InfoPacketAssembler::Result &r) {
        if (r.outcome == Outcome::Packet) {
            if (!hasFields(r.packet, packet.data()))
                std::abort(); // an identity the device never sent
            ++reported;
        } else if (r.outcome == Outcome::Doubtful) {
            // Without noise no other reading can even be suspected.
            if (before == 0 && after == 0 && !hasFields(r.packet, packet.data()))
                std::abort();
            ++doubtful;
        }
    };
    // Without a pause the noise and the packet may share reads.
    std::vector<std::uint8_t> stream = noiseBefore;
    if (pauseBefore) {
        feedInReads(assembler, cut, stream, check);
        check(assembler.settle());
        stream.clear();
    }
    stream.insert(stream.end(), packet.begin(), packet.end());
    if (pauseAfter) {
        feedInReads(assembler, cut, stream, check);
        check(assembler.settle());
        stream.clear();
    }
    stream.insert(stream.end(), noiseAfter.begin(), noiseAfter.end());
    feedInReads(assembler, cut, stream, check);
    check(assembler.settle());
    if (reported > 1 || (before == 0 && after == 0 && reported + doubtful == 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    asItComes(data, size);
    oneAnswerInNoise(data, size);

    const auto whole = InfoPacket::decode(std::span(data, size));
    if (whole) {
        if (size < 14 || data[0] || data[1] || !hasFields(*whole, data))
            std::abort();
    } else if (size >= 14 && !data[0] && !data[1]) {
        std::abort();
    }
    return 0;
}
