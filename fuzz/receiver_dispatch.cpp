// Feeds arbitrary datagrams from arbitrary sources to the receive loop's dispatch in all three
// modes, with time moving on between them.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "net/receiver_dispatch.hpp"

using namespace quillotone;

namespace {

struct State {
    std::optional<net::Receiver> key, nearby, address;
    Instant t = Instant{} + std::chrono::hours(1);

    State() {
        if (sodium_init() < 0) std::abort();
        const net::RunIds run_id{net::RunSecret{}};
        key.emplace(std::move(net::Receiver::create(net::Source::key("00112233445566778899aabbccddeeff"), run_id, t).value()));
        net::nearby::Identity identity;
        identity.announcement = {'Q'};
        nearby.emplace(std::move(net::Receiver::create(net::Source::nearby(identity), run_id, t).value()));
        address.emplace(std::move(
            net::Receiver::create(net::Source::address(IpAddress::v4(192, 168, 1, 2)), run_id, t).value()));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static State state;
    if (size < 2) return 0;
    // Two leading bytes steer the run and the rest is the datagram, possibly empty. With who = 6,
    // 6 & 3 = 2 picks fe80::1, 6 >> 2 = 1 gives port 40001, and the clock moves on 6 ms.
    std::uint8_t mode = data[0] % 3, who = data[1];
    std::vector<std::uint8_t> datagram(data + 2, data + size);
    if (datagram.size() > 2048) datagram.resize(2048);
    Endpoint from{(who & 3) == 0   ? IpAddress::v4(192, 168, 1, 2)
                  : (who & 3) == 1 ? IpAddress::v4(8, 8, 8, 8)
                  : (who & 3) == 2 ? *IpAddress::parse("fe80::1")
                                   : IpAddress::v4(10, 0, 0, 1),
                  static_cast<std::uint16_t>(40000 + (who >> 2))};
    state.t += std::chrono::milliseconds(who);
    net::Receiver& r = mode == 0 ? *state.key : mode == 1 ? *state.nearby : *state.address;
    auto out = r.dispatch(datagram, from, state.t);
    // Whatever comes out must lie inside what we own.
    volatile std::uint8_t sink = 0;
    // Reading each byte lets a memory checker notice a span that points outside live memory; the
    // volatile sink keeps the compiler from dropping the reads.
    for (auto b : out.reply) sink = sink ^ b;
    if (out.audio) {
        sink = sink ^ static_cast<std::uint8_t>(out.audio->position);
        for (auto b : out.audio->payload) sink = sink ^ b;
    }
    (void)sink;
    return 0;
}
