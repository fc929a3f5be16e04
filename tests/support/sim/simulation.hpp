// A deterministic network simulator in virtual time, shared by the engine tests and benchmarks:
// a sender cutting a test signal into packets on its own (drifting) clock, a channel with delay,
// jitter, loss, duplication, reordering and stalls, and an output device calling render on its own
// drifting clock. Nothing sleeps; a seed fixes every random choice. Single-threaded test code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "engine/engine.hpp"
#include "sim/link.hpp"
#include "sim/random.hpp"
#include "sim/signal.hpp"

namespace quillotone::sim {

// Virtual instants count from the monotonic clock's epoch, never from the real clock.
inline Instant at(Duration t) { return Instant{} + t; }
inline Duration seconds(double s) { return Duration{static_cast<std::int64_t>(std::llround(s * 1e9))}; }

struct Sender {
    double drift_ppm = 0.0;  // the sender's clock runs at 48,000 × (1 + drift) frames per second
    std::uint32_t first_position = 0;
    Signal signal = Signal::sine(1000.0, 0.5f);
    std::size_t packet_frames = 160;
};

// The sender starts a new stream: from `at` on (after `pause` without packets), positions count
// on from `position`.
struct Restart {
    Duration at;
    std::uint32_t position;
    Duration pause = 0ms;
};

struct Device {
    std::uint32_t rate = 48000;
    std::size_t buffer_frames = 256;
    double drift_ppm = 0.0;  // the device's clock runs at rate × (1 + drift)
    Duration start = 20ms;   // first callback
};

struct Scenario {
    std::uint64_t seed = 1;
    Sender sender;
    Channel channel;
    Device device;
    std::vector<Restart> restarts;
    // The way back, receiver to sender, for loss repair's requests (the repairs go forward beside
    // the audio, lost and delayed as it is). Its losses have a random stream of their own and, in
    // runs, a state that moves on with each packet interval, as the forward one does with each packet.
    Channel back;
};

// Loss repair's part in a simulation: the test plays both ends through these, and the simulation
// carries what they send. Each is called at the virtual time of the event.
struct Repairing {
    // The sender sent a block: its position and interleaved samples.
    std::function<void(Duration, std::uint32_t, std::span<const float>)> sent;
    // An audio packet was pushed into the engine.
    std::function<void(Duration)> pushed;
    // A request (its bytes) reached the sender.
    std::function<void(Duration, std::span<const std::uint8_t>)> request;
    // A repair reached the receiver: the position and the samples' bytes.
    std::function<void(Duration, std::uint32_t, std::span<const std::uint8_t>)> repair;
    // The timer set with wake_at came due.
    std::function<void(Duration)> woke;
};

// One device callback: its index, virtual time and the rendered interleaved samples.
struct Callback {
    std::uint64_t index;
    Duration at;
    std::span<const float> out;
};

class Simulation {
public:
    Simulation(Scenario scenario, engine::Engine& engine);

    // Runs every device callback due up to virtual time `until`, delivering before each callback
    // the packets that arrived by then; `observe` sees each callback's output.
    void run_until(Duration until, const std::function<void(const Callback&)>& observe = {});

    // Loss repair's datagrams: requests over the way back, repairs forward; one timer for the
    // receiver's retries (a later call replaces it).
    void set_repairing(Repairing repairing) { repairing_ = std::move(repairing); }
    void send_request(Duration sent, std::vector<std::uint8_t> bytes);
    void send_repair(Duration sent, std::uint32_t position, std::vector<std::uint8_t> payload);
    void wake_at(Duration t);

    const Counters& counters() const { return counters_; }
    // Loss repair's datagrams sent and lost: requests back, repairs forward.
    const Counters& requests() const { return requests_; }
    // The positions of the audio packets the channel lost, in the order sent.
    const std::vector<std::uint32_t>& lost_positions() const { return lost_positions_; }
    const Counters& repairs() const { return repairs_; }
    const Scenario& scenario() const { return scenario_; }

private:
    enum class Kind { audio, request, repair, timer };
    struct InFlight {
        Duration arrival;
        std::uint64_t sequence;  // send order breaks ties in arrival
        std::uint32_t position;
        std::vector<std::uint8_t> payload;
        Kind kind = Kind::audio;
        std::uint64_t timer = 0;
        bool operator>(const InFlight& other) const {
            return arrival != other.arrival ? arrival > other.arrival : sequence > other.sequence;
        }
    };

    Duration device_time(std::uint64_t callback) const;
    Duration send_time() const;
    void send_until(Duration t);
    void transmit(Duration sent, std::uint32_t position, std::vector<std::uint8_t> payload);
    void advance_until(Duration t);
    void deliver(const InFlight& p);
    // The delay a packet sent at `sent` meets on `channel`, its jitter drawn from `random`.
    Duration delay(const Channel& channel, Random& random) const;

    Scenario scenario_;
    engine::Engine& engine_;
    Random random_;
    bool bad_ = false;  // the channel's state, when losses come in runs
    Random repair_random_;  // repair's own draws, so the audio's stay those of a run without it
    bool back_bad_ = false;
    Repairing repairing_;
    Counters requests_, repairs_;
    std::vector<std::uint32_t> lost_positions_;
    std::uint64_t timer_ = 0;  // the timer set last: an earlier one that comes due is stale
    SignalSource source_;
    Counters counters_;

    // Sender: packets since the current stream's base time, and that stream's positions.
    Duration stream_base_ = 0ms;
    std::uint64_t stream_packets_ = 0;
    std::uint32_t position_;
    std::size_t next_restart_ = 0;
    std::vector<float> frame_buffer_;

    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> in_flight_;
    Duration last_scheduled_ = 0ms;
    std::uint64_t sequence_ = 0;

    std::uint64_t callback_ = 0;
    std::vector<float> out_;
};

}  // namespace quillotone::sim
