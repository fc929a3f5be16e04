// What comes back to a sender from its receiver, told apart in one place before the sender acts on
// it: the acknowledgement of the hello it sent last, a datagram for the remote-settings client (which
// opens it against the request it has pending), or nothing it knows. The socket is connected to the
// receiver, so everything here comes from the receiver's address and port, or claims to. Pure
// function on caller-owned bytes; any thread; allocates nothing.
#pragma once

#include <cstdint>
#include <span>

#include "base/secret.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

enum class Returned {
    ack,      // the acknowledgement of the current hello, carrying this stream's run id: the receiver listens
    control,  // sealed and no acknowledgement of ours: perhaps a control reply (the remote client decides)
    ignored,  // too short to be sealed, or an acknowledgement of another hello or run
};

// `hello` is the hello transmission sent last, `run_id` the one the handshake learned.
Returned classify_returned(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id,
                           std::span<const std::uint8_t> datagram);

}  // namespace quillotone::net
