// How the link to the sender is doing, as its user should hear of it: recent loss and underruns
// and the delay to the speakers, judged from readings of the engine's counts taken about once a
// second, and whether the link is weak enough that the user should do something about it.
// Plain values; no thread of its own, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"
#include "engine/engine.hpp"

namespace quillotone::engine {

struct LinkHealth {
    bool playing = false;        // audio came since the reading before
    double delay_ms = 0;         // from a frame's arrival to its sound: queue and output
    double lost_percent = 0;     // share of the window's audio that was missing (lost or late)
    std::uint64_t underruns = 0;  // in the window
    bool weak = false;           // loss or underruns stayed high: the user should hear what helps
    std::uint64_t reports = 0;   // statistics lines logged so far (whoever shows them with the line)
};

class LinkWatch {
public:
    // Loss and underruns are judged over this much of the recent past.
    static constexpr auto window = std::chrono::seconds(10);
    // Weak or not is judged only over a window of at least this much audio.
    static constexpr auto shortest = std::chrono::seconds(5);
    // Weak from 2 % of the audio missing, or 3 underruns, in the window; strong again below 1 %
    // with at most one underrun, so that a link near the line does not flicker between the two.
    static constexpr double weak_loss_percent = 2.0;
    static constexpr std::uint64_t weak_underruns = 3;
    static constexpr double strong_loss_percent = 1.0;
    static constexpr std::uint64_t strong_underruns = 1;

    // One reading: the engine's counts since the activity started, and its delay now.
    void add(Instant at, const Engine::Stats& since_start, double delay_ms);
    const LinkHealth& health() const { return health_; }

private:
    struct Reading {
        Instant at;
        std::uint64_t frames = 0;
        std::int64_t lost_frames = 0;
        std::uint64_t underruns = 0;
    };
    // A reading a second and then some: the window's oldest is always still here.
    static constexpr std::size_t readings = 16;

    const Reading& back(std::size_t age) const { return readings_[(next_ + readings - 1 - age) % readings]; }

    std::array<Reading, readings> readings_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    Instant playing_since_{};  // the first reading of the current run of audio
    LinkHealth health_;
};

}  // namespace quillotone::engine
