// Audio datagrams as the receive loop reads them (sealed, or plain in the address mode), and the
// sender's sealing of any block read back by the receiver's opening.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "net/key.hpp"
#include "net/packets.hpp"

using namespace quillotone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    static const net::RunId run_id{0xa0, 0xa1};
    const std::span<const std::uint8_t> input(data, size);

    // The receive loop's 2048-byte buffer: longer datagrams arrive cut.
    std::array<std::uint8_t, 2048> buffer;
    const std::size_t n = std::min(size, buffer.size());
    std::memcpy(buffer.data(), data, n);
    if (auto opened = net::open_stream(key, run_id, std::span(buffer).first(n))) (void)net::parse_audio(opened->plaintext);

    if (auto plain = net::parse_audio(input)) {
        if (plain->payload.size() % 8 != 0 || plain->samples() < 2 || plain->samples() > 320) std::abort();
    }

    // The input as a block: position and samples must come back bit for bit.
    if (size >= 4 + 8) {
        net::Block block;
        block.position = net::load_u32(data);
        block.len = std::min<std::size_t>((size - 4) / 8 * 2, net::block_capacity);
        std::memcpy(block.samples.data(), data + 4, block.len * 4);
        const net::StreamId stream{data[0]};
        std::array<std::uint8_t, 1400> packet;
        const std::size_t length = net::seal_audio(key, run_id, stream, size, block, packet);
        if (length != 44 + 4 * block.len) std::abort();
        auto opened = net::open_stream(key, run_id, std::span(packet).first(length));
        if (!opened || opened->stream != stream || opened->counter != size) std::abort();
        auto audio = net::parse_audio(opened->plaintext);
        if (!audio || audio->position != block.position || audio->samples() != block.len ||
            std::memcmp(audio->payload.data(), data + 4, block.len * 4) != 0)
            std::abort();
    }
    return 0;
}
