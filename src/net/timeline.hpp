// The sender's timeline: which instant of its CLOCK_MONOTONIC each stream position was captured
// at. The capture device's clock runs at its own rate against the sender's (up to `max_rate`), and
// the instant the capture path can stamp a block with is late by up to an audio period (1 to 10 ms),
// unevenly; the fit turns the pairs (position, instant) into a steady line. Pure, owned by one thread
// at a time (the one that sees the blocks); fixed storage, nothing allocated after construction.
//
// - Lateness only ever adds, so of each window of `window` (one second of the sender's clock) the
//   pair earliest against the current line is kept, and a line is fitted through the last
//   `kept_windows` of them and the open window's earliest (once that window is `open_settle` old:
//   its first pairs may be an audio period late): the line follows the earliest stamps, so the
//   shortest lateness the path ever shows stays in it as a constant.
// - The slope is held towards 48,000 frames a second with `max_rate` as its uncertainty, so that the
//   first seconds give a line without a wild rate; with tens of seconds the pairs decide.
// - Positions are 32 bits and wrap; they are unwrapped from one pair to the next (a step of less
//   than 2^31 frames, 12 hours). A position that steps back, or a pair more than `restart_jump` off
//   the line (the capture restarted, paused, or its adapter is new) begins a new fit from that pair.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/line_fit.hpp"

namespace quillotone::net {

class Timeline {
public:
    static constexpr std::int64_t window = 1'000'000'000;
    static constexpr std::size_t kept_windows = 32;
    static constexpr double max_rate = 300e-6;
    static constexpr std::int64_t restart_jump = 200'000'000;
    static constexpr std::int64_t open_settle = 500'000'000;

    enum class Taken {
        kept,       // part of the fit (it may or may not be the earliest of its window)
        restarted,  // the first pair of a new fit
    };
    Taken add(std::uint32_t position, std::int64_t instant);

    bool empty() const { return fits_ == 0; }
    // The instant (ns, sender's clock) at which `position` was captured, on the fitted line; a
    // position within 2^31 frames of the newest pair either way. Not for an empty timeline.
    std::int64_t instant_of(std::uint32_t position) const;
    // The capture device's frames per second of the sender's clock, and the same as its deviation
    // from 48,000 in ppm (positive: the device runs fast).
    double frames_per_second() const;
    double rate_ppm() const;
    // How many fits have begun: 1 after the first pair, one more with every restart.
    std::uint32_t fits() const { return fits_; }

private:
    struct Point {
        std::int64_t position = 0;  // unwrapped
        std::int64_t instant = 0;
    };
    std::int64_t unwrap(std::uint32_t position) const;
    double lateness(const Point& p) const;  // against the current line, ns
    bool open_counts() const;               // whether the open window's earliest is in the fit
    void begin(const Point& p);
    void fit();

    std::array<Point, kept_windows> kept_{};  // ring of closed windows' earliest
    std::size_t kept_count_ = 0, kept_next_ = 0;
    Point open_{};  // the earliest of the window being filled
    std::int64_t window_start_ = 0;
    std::uint32_t newest_position_ = 0;  // as it came, for unwrapping
    std::int64_t newest_unwrapped_ = 0;
    std::int64_t newest_instant_ = 0;
    bool open_counted_ = false;  // in the current line
    Point origin_{};  // the fit's first pair: the origin of its coordinates
    Line line_{};     // frames from origin → ns from origin
    std::uint32_t fits_ = 0;
};

}  // namespace quillotone::net
