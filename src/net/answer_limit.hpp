// How often the receiver answers one source: stream hellos and discovery probes cost a datagram back
// to an address that nothing has checked yet, so a forged source address could aim the answers at a
// victim. A token bucket per source (an IPv4 address; an IPv6 /64, which one link holds whole) in a
// fixed table. Receive thread only; allocates nothing after construction.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"
#include "base/ip.hpp"

namespace quillotone::net {

// One source's allowance: a burst of answers at once, then one each interval. Kept as the instant at
// which it would be full again (a generic cell rate algorithm): each answer moves that instant one
// interval on, and it may run at most burst - 1 intervals ahead of now. A new one is full.
class AnswerBucket {
public:
    // Well above what real peers ask: a sender's hello once a second (five in its first two seconds),
    // and a discovery's two passes of at most two probes each, repeated every 1.4 s at the most.
    static constexpr int burst = 8;
    static constexpr auto interval = std::chrono::milliseconds(250);  // four answers a second

    // True when an answer is allowed at `now`; an answer allowed is counted.
    bool allow(Instant now);
    Instant full() const { return full_; }

private:
    Instant full_{};
};

class AnswerLimit {
public:
    static constexpr int burst = AnswerBucket::burst;
    // Sources remembered at once. A new one takes the place of the one whose bucket is fullest,
    // which loses nothing while that bucket is full (idle for 2 s).
    static constexpr std::size_t sources = 256;

    // True when `from` may be answered at `now`; an answer allowed is counted.
    bool allow(const IpAddress& from, Instant now);

private:
    struct Entry {
        IpAddress source;
        AnswerBucket bucket;
    };
    std::array<Entry, sources> entries_{};
    std::size_t used_ = 0;
};

}  // namespace quillotone::net
