// One sender and several receivers in virtual time, each receiver with its own link, engine and
// output device, playing on a schedule given from the truth: the simulator knows when the sender
// captured every frame and when every output frame really sounds, so each frame is due at capture
// + the receiver's delay, and what a receiver heard is read back from its output. The sender's
// signal is a clock: a sine on the left and its cosine on the right, whose phase tells the position
// of every frame played. Single-threaded test code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "engine/engine.hpp"
#include "sim/link.hpp"
#include "sim/simulation.hpp"

namespace quillotone::sim {

// The clock signal: one turn every 1,920 frames (25 Hz, 40 ms), so a frame's position reads back
// unambiguously within ±20 ms of where it is expected.
inline constexpr double clock_frequency = 25.0;
inline constexpr float clock_amplitude = 0.5f;

struct Listener {
    Channel channel;
    Device device;
    std::uint64_t seed = 1;
    Duration delay = 40ms;  // from a frame's capture to its due instant at the speaker
    bool schedule = true;   // play on the schedule; else by the queue, as without one
    bool timed = true;      // renders are told their instant (else the entry without it)
    // Holes' audio comes again this long after the engine first lists them (none: not asked for).
    std::optional<Duration> repair;
};

// One device callback of one listener.
struct Heard {
    std::size_t listener;
    std::uint64_t index;
    Duration at;      // the callback
    Duration sounds;  // when its first frame reaches the speaker
    Duration frame;   // one output frame on the true clock (its last digits rounded)
    double frame_ns;  // the same, exactly
    std::span<const float> out;
};

class Ensemble {
public:
    Ensemble(Sender sender, std::vector<Listener> listeners);

    engine::Engine& engine(std::size_t listener) { return *receivers_[listener].engine; }
    const Listener& listener(std::size_t i) const { return receivers_[i].listener; }
    const Counters& counters(std::size_t listener) const { return receivers_[listener].link.counters(); }

    // Moves listener's due instants by `shift` from its next callback on (its schedule jumps).
    void shift(std::size_t listener, Duration shift);

    // Runs every callback of every device due up to `until`, in time order, delivering before each
    // the packets that arrived by then.
    void run_until(Duration until, const std::function<void(const Heard&)>& observe = {});

    // When the sender captured stream frame `n` (counted from its first position).
    double capture_ns(double n) const;
    // The truth for output frame `j` of `heard`: when it sounded less when the frame it played was
    // due (positive: late), read from the clock signal; none where the output is not the clock at
    // its level (silence, a fade, concealment that scaled it).
    std::optional<double> error_ns(const Heard& heard, std::size_t j) const;
    // The schedule listener `i` is given: its due line from the truth.
    engine::Schedule schedule(std::size_t i) const;

private:
    struct Receiver {
        Listener listener;
        Link link;
        std::unique_ptr<engine::Engine> engine;
        std::vector<float> out;
        std::uint64_t callback = 0;
        Duration delay;
        // Repairs on their way: when each comes, and the hole it fills.
        struct Pending {
            Duration at;
            std::uint32_t position;
            std::uint32_t frames;
        };
        std::vector<Pending> pending;
        std::set<std::uint32_t> asked;
    };

    double frame_ns() const;  // one sender frame on the true clock
    Duration callback_time(const Receiver& r, std::uint64_t callback) const;
    double output_frame_ns(const Receiver& r) const;
    void send_until(Duration t);
    std::vector<std::uint8_t> payload(std::uint32_t position, std::size_t frames) const;
    void serve(Receiver& r, Duration t);

    Sender sender_;
    std::vector<Receiver> receivers_;
    std::uint64_t packets_ = 0;  // sent so far
};

}  // namespace quillotone::sim
