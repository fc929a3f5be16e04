// The run id a receiver hands each sender: one per source address and port, derived from a secret
// drawn when the receive loop starts. A stranger who learns the run id of its own hello learns
// nothing about another computer's, so sealed audio or control requests forged from that
// computer's address do not open: a stream plays only for a sender that received its
// acknowledgement. A sender sees an ordinary run id. Receive thread; allocates nothing.
#pragma once

#include "base/ip.hpp"
#include "base/secret.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

using RunSecret = Secret<32>;

class RunIds {
public:
    // A fresh secret from the system's random source.
    RunIds();
    explicit RunIds(const RunSecret& secret) : secret_(secret) {}

    // The first 16 bytes of BLAKE2b keyed with the secret, over the source's family, address and port.
    RunId of(const Endpoint& source) const;

    void wipe() { secret_.wipe(); }

private:
    RunSecret secret_;
};

}  // namespace quillotone::net
