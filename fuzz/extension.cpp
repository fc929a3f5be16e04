// Extension frame plaintexts as either end reads them after opening, and what comes back to a
// sender. A frame that parses is exactly what the builder writes for what was read: one encoding,
// so nothing unknown (padding, reserved bytes, lengths) slips through.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/extension.hpp"
#include "net/key.hpp"

using namespace quillotone;

namespace {

std::size_t rebuild(const net::Extension& frame, std::span<std::uint8_t> out) {
    if (auto* o = std::get_if<net::Offer>(&frame)) return net::write_offer(*o, out);
    if (auto* a = std::get_if<net::Accept>(&frame)) return net::write_accept(*a, out);
    if (auto* r = std::get_if<net::RepairRequest>(&frame)) return net::write_repair_request(r->used(), out);
    if (auto* c = std::get_if<net::ClockRequest>(&frame)) return net::write_clock_request(*c, out);
    if (auto* c = std::get_if<net::ClockAnswer>(&frame)) return net::write_clock_answer(*c, out);
    if (auto* t = std::get_if<net::TimelinePoint>(&frame)) return net::write_timeline(*t, out);
    const auto& p = std::get<net::Repair>(frame);
    // Bit for bit (a NaN's payload too): copied as bytes, not through float values.
    std::vector<float> samples(p.samples());
    std::memcpy(samples.data(), p.payload.data(), p.payload.size());
    return net::write_repair(p.position, samples, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    static const net::Nonce offer{0xb0, 0xb1};
    const std::span<const std::uint8_t> input(data, size);

    if (auto frame = net::parse_extension(input)) {
        if (!net::extension_length(size) || net::audio_length(size) || size == net::control_plain_size) std::abort();
        if (auto* r = std::get_if<net::Repair>(&*frame)) {
            if (r->frames < 1 || r->frames > 160 || r->payload.size() != 8u * r->frames) std::abort();
        }
        std::array<std::uint8_t, net::extension_plain_max_size> again;
        const std::size_t n = rebuild(*frame, again);
        if (n != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    }

    // Whatever returns to a sender: only the two lengths (72: accept or clock request; 96: repair
    // request) are tried, and the input is left as it came.
    net::BoundBuffer scratch;
    if (auto plain = net::open_from_receiver(key, offer, input, scratch)) (void)net::parse_extension(*plain);
    return 0;
}
