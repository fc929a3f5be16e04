#include "net/sender_dispatch.hpp"

#include "net/packets.hpp"

namespace quillotone::net {
namespace {

std::optional<Extension> open_bound(const CipherKey& key, const Nonce* offer, std::span<const std::uint8_t> datagram) {
    if (!offer) return std::nullopt;
    BoundBuffer scratch;
    auto plain = open_from_receiver(key, *offer, datagram, scratch);
    if (!plain) return std::nullopt;
    return parse_extension(*plain);
}

}  // namespace

ReturnedFrame classify_returned(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id,
                                std::span<const std::uint8_t> datagram, const Offers& offers) {
    ReturnedFrame r;
    if (datagram.size() < sealing_overhead) return r;
    if (datagram.size() == ack_size) {
        if (auto id = open_ack(key, hello, datagram)) {
            r.kind = *id == run_id ? Returned::ack : Returned::restarted;
            r.run_id = *id;
            return r;
        }
        // A 56-byte control reply (a short JSON text) does not open as an acknowledgement.
    }
    if (datagram.size() == accept_size || datagram.size() == repair_request_size) {
        auto frame = open_bound(key, offers.bound, datagram);
        const bool same = offers.bound && offers.current && *offers.bound == *offers.current;
        bool current = same;
        if (!frame && offers.current && !same) {
            frame = open_bound(key, offers.current, datagram);
            current = r.to_current = frame.has_value();
        }
        if (frame) {
            if (const auto* accept = std::get_if<Accept>(&*frame)) {
                r.to_current = false;
                r.kind = current ? Returned::accept : Returned::ignored;  // an earlier offer's
                r.accept = *accept;
            } else if (const auto* request = std::get_if<RepairRequest>(&*frame)) {
                r.kind = Returned::repair_request;
                r.request = *request;
            } else if (const auto* clock = std::get_if<ClockRequest>(&*frame)) {
                r.kind = Returned::clock_request;
                r.clock = *clock;
            } else {
                r.kind = Returned::ignored;  // a sender's type, or from nobody who knows the offer
                r.to_current = false;
            }
            return r;
        }
    }
    r.kind = Returned::control;
    return r;
}

}  // namespace quillotone::net
