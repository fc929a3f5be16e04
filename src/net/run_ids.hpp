// The run id a receiver hands each sender: one per source address and port, derived from a secret
// drawn when the receive loop starts. A stranger who learns the run id of its own hello learns
// nothing about another computer's, so sealed audio or control requests forged from that
// computer's address do not open: a stream plays only for a sender that received its
// acknowledgement. A sender sees an ordinary run id. Receive thread; allocates nothing.
#pragma once

#include <optional>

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

    // The first 16 bytes of BLAKE2b keyed with the secret, over the source's family, address and port
    // (about 0.4 µs; the last source's is kept, so a stream's packets cost a comparison).
    RunId of(const Endpoint& source);

    void wipe() {
        secret_.wipe();
        last_.reset();
    }

private:
    RunSecret secret_;
    struct Last {
        Endpoint source;
        RunId id;
    };
    std::optional<Last> last_;
};

}  // namespace quillotone::net
