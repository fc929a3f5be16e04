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

    const Counters& counters() const { return link_.counters(); }
    const Scenario& scenario() const { return scenario_; }

private:
    Duration device_time(std::uint64_t callback) const;
    Duration send_time() const;
    void send_until(Duration t);
    void deliver_until(Duration t);

    Scenario scenario_;
    engine::Engine& engine_;
    Link link_;
    SignalSource source_;

    // Sender: packets since the current stream's base time, and that stream's positions.
    Duration stream_base_ = 0ms;
    std::uint64_t stream_packets_ = 0;
    std::uint32_t position_;
    std::size_t next_restart_ = 0;
    std::vector<float> frame_buffer_;

    std::uint64_t callback_ = 0;
    std::vector<float> out_;
};

}  // namespace quillotone::sim
