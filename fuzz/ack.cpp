// Hello acknowledgements as a sender receives them: random bytes must never open, and whatever
// a receiver seals for a hello must open to the same run id against exactly that hello.
#include <cstdlib>
#include <cstring>

#include "net/key.hpp"
#include "net/packets.hpp"

using namespace quillotone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    static const net::Hello hello = net::Hello::pairing();
    const std::span<const std::uint8_t> input(data, size);

    (void)net::open_ack(key, hello.bytes(), input);

    // The input as a received hello: its acknowledgement answers it and nothing else.
    if (size >= net::run_id_size) {
        net::RunId run_id;
        std::memcpy(run_id.data(), data, run_id.size());
        std::array<std::uint8_t, net::ack_size> ack;
        net::seal_ack(key, input, run_id, ack);
        auto opened = net::open_ack(key, input, ack);
        if (!opened || *opened != run_id) std::abort();
        if (size != hello.bytes().size() || std::memcmp(data, hello.bytes().data(), size) != 0) {
            if (net::open_ack(key, hello.bytes(), ack)) std::abort();
        }
    }
    return 0;
}
