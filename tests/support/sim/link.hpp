// The simulated network link between one sender and one receiver, in virtual time: delay, jitter,
// loss (at random or in runs), duplication, reordering and stalls, each drawn from its own seeded
// generator. Single-threaded test code.
#pragma once

#include <chrono>
#include <cstdint>
#include <queue>
#include <vector>

#include "sim/random.hpp"

namespace quillotone::sim {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

enum class Jitter {
    None,
    Uniform,      // extra delay uniform in [0, amount)
    Normal,       // |N(0, amount)|
    Exponential,  // exponential with mean amount
};

// A stretch of time in which the link delivers nothing. Packets due inside it either wait and
// arrive together at its end (a stall, as on a busy radio link) or are lost.
struct Stall {
    Duration start;
    Duration length;
    bool drop = false;
};

struct Channel {
    Duration delay = 1ms;  // fixed part of the one-way delay
    Jitter jitter = Jitter::None;
    Duration jitter_amount = 0ms;
    bool in_order = false;  // a FIFO link: jitter never lets a packet overtake an earlier one
    double loss = 0.0;
    // Mean length of a run of lost packets. Above 1, losses come in runs (a Gilbert–Elliott channel:
    // in its bad state every packet is lost, and it leaves that state with chance 1 / burst), as
    // often in all as `loss` says.
    double burst = 1.0;
    double duplicate = 0.0;  // the copy arrives up to 1 ms after the original
    double reorder = 0.0;    // the packet is held back by reorder_delay, so later ones overtake it
    Duration reorder_delay = 10ms;
    std::vector<Stall> stalls;
};

struct Counters {
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t delivered = 0;  // pushes into the engine, copies included
};

class Link {
public:
    Link(Channel channel, std::uint64_t seed) : channel_(std::move(channel)), random_(seed) {}

    // A packet sent at `sent`: lost, or in flight until its arrival.
    void send(Duration sent, std::uint32_t position, std::vector<std::uint8_t> payload);

    // Hands every packet that has arrived by `t` to deliver(position, payload, arrival), in order of
    // arrival (send order breaks ties).
    template <class Deliver>
    void deliver_until(Duration t, Deliver&& deliver) {
        while (!in_flight_.empty() && in_flight_.top().arrival <= t) {
            const InFlight& p = in_flight_.top();
            deliver(p.position, p.payload, p.arrival);
            ++counters_.delivered;
            in_flight_.pop();
        }
    }

    const Counters& counters() const { return counters_; }

private:
    struct InFlight {
        Duration arrival;
        std::uint64_t sequence;
        std::uint32_t position;
        std::vector<std::uint8_t> payload;
        bool operator>(const InFlight& other) const {
            return arrival != other.arrival ? arrival > other.arrival : sequence > other.sequence;
        }
    };

    Channel channel_;
    Random random_;
    bool bad_ = false;  // the channel's state, when losses come in runs
    Counters counters_;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> in_flight_;
    Duration last_scheduled_ = 0ms;
    std::uint64_t sequence_ = 0;
};

}  // namespace quillotone::sim
