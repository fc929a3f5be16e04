// How often the control server answers one stream: a burst of 4 replies, then one every 250 ms.
// A request beyond that waits, merged with any later one into a single request answered at the
// next turn; one that would change nothing is dropped instead. Used by the control thread alone;
// a plain value, no lock.
#pragma once

#include <optional>

#include "base/clock.hpp"
#include "base/ip.hpp"
#include "base/rate.hpp"
#include "base/secret.hpp"
#include "net/control/request.hpp"
#include "net/wire.hpp"

namespace quillotone::activity {

struct ControlRequest {
    control::RequestBody body;
    Instant received;
    Endpoint peer;
    net::Nonce nonce;
    CipherKey key;  // wiped when the request is dropped
};

class RequestPacing {
public:
    // Four at once covers a sender's refresh, a retry and a change or two without delay; four a
    // second after that still lets a dragged slider end at its last value within a quarter second.
    using Replies = RateBucket<4, 250'000>;

    enum class Verdict {
        answer,   // answer it now: its reply is counted
        waits,    // held (merged with the one already waiting) until due()
        dropped,  // changes nothing and came too soon: no reply, its key wiped
    };

    // A request taken from the queue at `at`; `changes` when it asks for a volume or an output
    // other than the receiver's. A request of another stream starts the allowance afresh and
    // drops the one waiting. Behind a waiting request every request waits, merged into it: the
    // newest request's nonce, key, peer and time, and for each of volume and output the newest
    // value that any of them asked for, so that nothing asked is lost.
    Verdict offer(ControlRequest& request, bool changes, Instant at);

    // When the waiting request may be answered; none when nothing waits.
    std::optional<Instant> due() const;
    // The waiting request when its turn has come at `at` (its reply counted), else none.
    std::optional<ControlRequest> take_due(Instant at);

private:
    Replies replies_;
    std::optional<net::StreamId> stream_;
    std::optional<ControlRequest> waiting_;
};

}  // namespace quillotone::activity
