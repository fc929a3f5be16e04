// The receiver's view of its sender's clock: from exchanges of four timestamps it fits the offset
// (sender − receiver) and the rate of the sender's CLOCK_MONOTONIC against its own, so that a block
// stamped on the sender can be played at a chosen instant of the receiver. Pure and owned by one
// thread at a time (whichever runs the exchanges); fixed storage, nothing allocated after
// construction.
//
// What the accuracy rests on:
// - Queueing only ever adds delay. Each exchange therefore bounds the true offset at its midpoint
//   to its measured offset ± half its round trip, however the two ways differ; the exchanges with
//   the smallest round trip bound it tightest. The filter keeps the one with the smallest round
//   trip of each window of `window` (one second) and fits a line through the last `kept_windows`
//   of them (the open window's best included), so the fit spans up to about half a minute.
// - Each kept point is weighted by 1 / (half of how much its round trip exceeds the shortest kept
//   one + 20 µs)²: a window that fell wholly into a queueing burst counts for little.
// - The clocks' rates differ by at most `max_rate` (300 ppm). The fit's slope is held towards 0
//   with that uncertainty, so that one or two seconds of exchanges give an offset without a wild
//   rate; with tens of seconds the exchanges decide the rate.
// - Exchanges come at about 8 a second for the first two seconds, then 2 to 4 a second. The filter
//   is locked after `lock_exchanges` exchanges spanning at least `lock_span`: at 8 a second 0.75 s
//   after the first, at 4 a second 1.25 s.
// - The stated uncertainty is a bound, not a spread: Σ |leverage| × half round trip over the kept
//   points (the worst that asymmetry can do to the fitted line), plus what holding the slope
//   towards 0 can cost if the rate is really `max_rate`, plus the fit's weighted residual; from the
//   newest exchange on it grows with the rate's own bound times the time since.
// - An exchange whose bounds miss the prediction by more than the uncertainty and `outlier_margin`
//   is an outlier and is dropped; `restart_after` of them in a row mean that the sender's clock is
//   another one now (a restart), and the filter begins again from the latest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillotone::net {

// One exchange, in nanoseconds: t1 the receiver sent its request, t2 the sender received it, t3
// the sender sent its answer, t4 the receiver received that (t1, t4 on the receiver's clock; t2, t3
// on the sender's).
struct Exchange {
    std::int64_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;
};

// Sender time = receiver time + offset + rate × (receiver time − anchor). A plain value: copy it to
// whichever thread needs to convert.
struct ClockMapping {
    std::int64_t anchor = 0;  // receiver time, ns
    std::int64_t offset = 0;  // sender − receiver at the anchor, ns
    double rate = 0;          // sender's ns per receiver's ns, minus 1

    std::int64_t to_sender(std::int64_t receiver_time) const;
    std::int64_t to_receiver(std::int64_t sender_time) const;
    std::int64_t offset_at(std::int64_t receiver_time) const { return to_sender(receiver_time) - receiver_time; }
    double rate_ppm() const { return rate * 1e6; }
};

class ClockSync {
public:
    static constexpr std::int64_t window = 1'000'000'000;
    static constexpr std::size_t kept_windows = 32;
    static constexpr double max_rate = 300e-6;
    static constexpr int lock_exchanges = 6;
    static constexpr std::int64_t lock_span = 750'000'000;
    // Longer round trips say nothing useful; a negative one (beyond what the rates can do to the
    // sender's turnaround) is a malformed exchange.
    static constexpr std::int64_t max_round_trip = 200'000'000;
    static constexpr std::int64_t outlier_margin = 500'000;
    static constexpr int restart_after = 5;

    enum class Taken {
        kept,      // used (it may or may not be the best of its window)
        malformed, // stamps out of order, or a round trip out of range
        stale,     // older than the window being filled
        outlier,   // inconsistent with the fit
        restarted, // the last of a run of outliers: the filter began again from it
    };
    Taken add(const Exchange& e);

    bool locked() const { return locked_; }
    // The fit so far: until the first exchange, the identity.
    const ClockMapping& mapping() const { return mapping_; }
    std::int64_t offset() const { return mapping_.offset; }
    double rate_ppm() const { return mapping_.rate_ppm(); }
    std::int64_t to_sender(std::int64_t receiver_time) const { return mapping_.to_sender(receiver_time); }
    std::int64_t to_receiver(std::int64_t sender_time) const { return mapping_.to_receiver(sender_time); }
    // A bound on |to_sender(t) − the sender's true time at t|, in ns, under the assumptions above.
    std::int64_t uncertainty(std::int64_t receiver_time) const;
    // The same at the newest exchange.
    std::int64_t uncertainty() const { return uncertainty(newest_); }
    // A bound on the rate's error, in ppm.
    double rate_uncertainty_ppm() const { return rate_bound_ * 1e6; }

    // Forgets everything: the next exchange is the first.
    void reset();

private:
    struct Point {
        std::int64_t mid = 0;     // receiver time halfway through the exchange
        std::int64_t offset = 0;  // measured sender − receiver there
        std::int64_t round_trip = 0;
    };
    void keep(const Point& p);
    void fit();

    std::array<Point, kept_windows> kept_{};  // ring of closed windows' best
    std::size_t kept_count_ = 0, kept_next_ = 0;
    Point open_{};                // the best of the window being filled
    std::int64_t window_start_ = 0;
    std::int64_t first_ = 0, newest_ = 0;  // midpoints
    std::int64_t origin_mid_ = 0, origin_offset_ = 0;  // the first point: the fit's origin
    int exchanges_ = 0;  // kept since the start
    int outliers_ = 0;   // in a row
    bool locked_ = false;
    ClockMapping mapping_{};
    double offset_bound_ = 0, rate_bound_ = 0;  // at newest_
};

}  // namespace quillotone::net
