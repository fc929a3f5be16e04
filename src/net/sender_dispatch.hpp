// What comes back to a sender from its receiver, told apart in one place before the sender acts on
// it: the acknowledgement of the hello it sent last, the receiver's loss-repair frames (bound to an
// offer of ours), a datagram for the remote-settings client (which opens it against the request it
// has pending), or nothing it knows. The socket is connected to the receiver, so everything here
// comes from the receiver's address and port, or claims to. Pure function on caller-owned bytes; any
// thread; allocates nothing.
#pragma once

#include <cstdint>
#include <span>

#include "base/secret.hpp"
#include "net/extension.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

enum class Returned {
    ack,             // the acknowledgement of the current hello, carrying this stream's run id: the receiver listens
    restarted,       // the acknowledgement of the current hello with another run id: the receiver started anew
    accept,          // the receiver takes loss repair: an accept of the current offer
    repair_request,  // frames it lost, bound to the offer of our binding or to the current one
    clock_request,   // its clock, to be answered with ours, bound the same way
    control,         // sealed and none of the above: perhaps a control reply (the remote client decides)
    ignored,         // too short to be sealed, or nothing a sender takes
};

// The offers a receiver's frame can be bound to: the one sent last, and the one of the live binding
// (null: none, or no binding).
struct Offers {
    const Nonce* current = nullptr;
    const Nonce* bound = nullptr;
};

struct ReturnedFrame {
    Returned kind = Returned::ignored;
    Accept accept;          // kind == accept
    RepairRequest request;  // kind == repair_request
    ClockRequest clock;     // kind == clock_request
    RunId run_id{};         // kind == restarted: the receiver's new one
    // A request bound to the current offer: the receiver accepted it, and its accept was lost or is
    // still on the way. The sender may take the request as that accept.
    bool to_current = false;
};

// `hello` is the hello transmission sent last, `run_id` the one the handshake learned. A receiver's
// frame (72 or 96 bytes) is opened against the bound offer and then the current one, each apart from
// `datagram`, which a control reply of the same length needs as it came; an accept counts only of
// the current offer.
ReturnedFrame classify_returned(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id,
                                std::span<const std::uint8_t> datagram, const Offers& offers = {});

}  // namespace quillotone::net
