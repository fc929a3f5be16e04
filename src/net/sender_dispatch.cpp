#include "net/sender_dispatch.hpp"

#include "net/packets.hpp"

namespace quillotone::net {
namespace {

// The Frame that `datagram` holds when opened against `offer`, if it is one.
template <class Frame>
std::optional<Frame> open_bound(const CipherKey& key, const Nonce* offer, std::span<const std::uint8_t> datagram) {
    if (!offer) return std::nullopt;
    BoundBuffer scratch;
    auto plain = open_from_receiver(key, *offer, datagram, scratch);
    if (!plain) return std::nullopt;
    auto frame = parse_extension(*plain);
    if (!frame) return std::nullopt;
    if (const auto* f = std::get_if<Frame>(&*frame)) return *f;
    return std::nullopt;
}

}  // namespace

ReturnedFrame classify_returned(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id,
                                std::span<const std::uint8_t> datagram, const Offers& offers) {
    ReturnedFrame r;
    if (datagram.size() < sealing_overhead) return r;
    if (datagram.size() == ack_size) {
        if (auto id = open_ack(key, hello, datagram)) {
            r.kind = *id == run_id ? Returned::ack : Returned::ignored;
            return r;
        }
        // A 56-byte control reply (a short JSON text) does not open as an acknowledgement.
    }
    if (datagram.size() == accept_size) {
        if (auto accept = open_bound<Accept>(key, offers.current, datagram)) {
            r.kind = Returned::accept;
            r.accept = *accept;
            return r;
        }
    }
    if (datagram.size() == repair_request_size) {
        auto request = open_bound<RepairRequest>(key, offers.bound, datagram);
        if (!request && offers.current && (!offers.bound || *offers.current != *offers.bound)) {
            request = open_bound<RepairRequest>(key, offers.current, datagram);
            r.to_current = request.has_value();
        }
        if (request) {
            r.kind = Returned::repair_request;
            r.request = *request;
            return r;
        }
    }
    r.kind = Returned::control;
    return r;
}

}  // namespace quillotone::net
