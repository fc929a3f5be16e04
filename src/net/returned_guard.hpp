// What a sender lets through of the frames a receiver sends back, beyond their seal: a receiver's
// frames carry fresh nonces and nothing else that tells a copy, so a stranger who forges its address
// could replay them while the binding lives. Clock requests must come with a rising t1 and are
// answered 16 times a second at most; repair requests seen lately are dropped; and past a flood's
// worth of datagrams in 100 ms the sender stops waking for the socket until the next window, so a
// flood cannot keep a real-time thread from sleeping. One per receiver; a plain value, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"
#include "base/rate.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

class ReturnedGuard {
public:
    // More datagrams than this within 100 ms is a flood, not a receiver (a stream's sends a few dozen).
    static constexpr std::uint32_t flood_burst = 256;
    static constexpr auto flood_window = std::chrono::milliseconds(100);

    // One datagram read from the socket, whatever it is.
    void datagram() { ++burst_; }
    // Whether the next wait may wake for the socket: not for the rest of a window in which more than
    // a flood's worth came.
    bool socket_wakes(Instant now);

    // A clock request with this t1 may be answered now: t1 rises and the answers' allowance lasts.
    // An allowed one is counted.
    bool clock_request(std::uint64_t t1, Instant now);
    // A repair request with this nonce is not among the last 16 seen; a fresh one is remembered.
    bool repair_request(const Nonce& nonce);

private:
    std::uint32_t burst_ = 0;
    Instant burst_start_{};
    std::uint64_t last_t1_ = 0;
    RateBucket<16, 62'500> clock_answers_;
    std::array<Nonce, 16> recent_requests_{};
    std::size_t next_request_ = 0;
};

}  // namespace quillotone::net
