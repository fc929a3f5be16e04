// The clock filter in virtual time: exchanges over paths whose two ways differ, jitter, queue in
// bursts and lose exchanges, between clocks an hour apart whose rates differ by up to 250 ppm. Each
// case states the error the filter must stay within once locked; in every case the filter's own
// uncertainty must cover its error.
#include "net/clock_sync.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace quillotone::net {
namespace {

constexpr std::int64_t us = 1'000, ms = 1'000'000, s = 1'000'000'000;
constexpr std::int64_t hour = 3600 * s;

// One way of the path: a base delay, jitter on every datagram, and in bursts (the first `burst_for`
// of every `burst_every`) a queue that adds up to `queue` more.
struct Way {
    std::int64_t base = 1 * ms, jitter = 300 * us;
    std::int64_t queue = 0, burst_for = 0, burst_every = 1;
};

struct Case {
    const char* rule;
    Way forward, backward;  // receiver → sender, sender → receiver
    double rate_ppm = 0;
    std::int64_t offset = 0;
    double loss = 0;        // share of exchanges lost (either way)
    int stray_every = 0;    // every n-th exchange has a sender stamp off by 50 ms
    std::int64_t bound;          // |error| once locked
    std::int64_t settled_bound;  // |error| from 10 s on
};

// What every case must meet for the rate after a minute.
constexpr double rate_bound_ppm = 5;

// The sender's clock as a function of the receiver's (which the simulation takes as true time).
struct SenderClock {
    std::int64_t origin, offset;
    double rate;
    std::int64_t at(std::int64_t r) const { return r + offset + std::llround(rate * static_cast<double>(r - origin)); }
};

std::int64_t delay(const Way& w, std::int64_t t, std::mt19937_64& rng) {
    std::uniform_int_distribution<std::int64_t> jitter(0, w.jitter), queue(0, w.queue);
    std::int64_t d = w.base + jitter(rng);
    if (w.queue && t % w.burst_every < w.burst_for) d += queue(rng);
    return d;
}

// 8 exchanges a second for two seconds, then 3 a second.
std::int64_t next_exchange(std::int64_t since_start) { return since_start < 2 * s ? 125 * ms : 333 * ms; }

constexpr std::int64_t start = 50'000 * s;  // the receiver's clock has run for half a day

struct Outcome {
    std::int64_t locked_after = -1;  // since the first exchange
    std::int64_t worst = 0;          // |error| once locked
    std::int64_t worst_settled = 0;  // |error| from 10 s on
    bool covered = true;             // error ≤ uncertainty throughout
    bool inverse = true;             // to_receiver undoes to_sender (to the nanosecond)
    int strays_kept = 0;             // once locked
    double rate_error_ppm = 0, rate_uncertainty_ppm = 0;
};

Outcome simulate(const Case& c, std::int64_t duration = 60 * s) {
    std::mt19937_64 rng(7);
    std::bernoulli_distribution lost(c.loss);
    std::uniform_int_distribution<std::int64_t> turnaround(50 * us, 250 * us);
    const SenderClock sender{start, c.offset, c.rate_ppm * 1e-6};
    ClockSync sync;
    Outcome out;
    int n = 0;
    for (std::int64_t t = start; t < start + duration; t += next_exchange(t - start)) {
        if (lost(rng)) continue;
        const std::int64_t arrive = t + delay(c.forward, t - start, rng);
        const std::int64_t leave = arrive + turnaround(rng);
        Exchange e{t, sender.at(arrive), sender.at(leave), leave + delay(c.backward, t - start, rng)};
        const bool stray = c.stray_every && ++n % c.stray_every == 0;
        if (stray) e.t2 += 50 * ms, e.t3 += 50 * ms;
        const bool was_locked = sync.locked();
        if (sync.add(e) != ClockSync::Taken::outlier && stray && was_locked) ++out.strays_kept;
        if (!sync.locked()) continue;
        if (out.locked_after < 0) out.locked_after = e.t4 - start;
        for (std::int64_t at : {e.t4, e.t4 + 300 * ms}) {  // now, and just before the next exchange
            const std::int64_t error = std::llabs(sync.to_sender(at) - sender.at(at));
            out.worst = std::max(out.worst, error);
            if (at - start >= 10 * s) out.worst_settled = std::max(out.worst_settled, error);
            if (error > sync.uncertainty(at)) out.covered = false;
            if (std::llabs(sync.to_receiver(sync.to_sender(at)) - at) > 1) out.inverse = false;
        }
    }
    out.rate_error_ppm = std::abs(sync.rate_ppm() - c.rate_ppm);
    out.rate_uncertainty_ppm = sync.rate_uncertainty_ppm();
    return out;
}

TEST(ClockSync, StaysWithinEachPathsBound) {
    const Way wifi_queue{1500 * us, 500 * us, 20 * ms, 2 * s, 5 * s};
    const Way busy_queue{1500 * us, 500 * us, 20 * ms, 4 * s, 5 * s};
    const Case cases[] = {
        {"symmetric, jittered", {}, {}, 0, 0, 0, 0, 200 * us, 60 * us},
        {"constant asymmetry, 4 ms out and 0.5 ms back: invisible to any filter (1.75 ms), but covered",
         {4 * ms, 300 * us}, {500 * us, 300 * us}, 0, 0, 0, 0, 2 * ms, 1800 * us},
        {"a Wi-Fi queue of 0-20 ms two seconds in five on the way out", wifi_queue, {1500 * us, 500 * us}, 0, 0, 0, 0,
         1 * ms, 150 * us},
        {"the same queue on the way back", {1500 * us, 500 * us}, wifi_queue, 0, 0, 0, 0, 1500 * us, 150 * us},
        {"a queue four seconds in five", busy_queue, {1500 * us, 500 * us}, 0, 0, 0, 0, 2 * ms, 300 * us},
        {"sender an hour ahead and 250 ppm fast", {}, {}, 250, hour, 0, 0, 250 * us, 60 * us},
        {"sender an hour behind and 250 ppm slow, through the Wi-Fi queue", wifi_queue, {1500 * us, 500 * us}, -250, -hour,
         0, 0, 1500 * us, 150 * us},
        {"a third of the exchanges lost, 100 ppm", {}, {}, 100, 0, 0.33, 0, 300 * us, 60 * us},
        {"every 7th exchange stamped 50 ms off by the sender, with a short round trip", {}, {}, 0, 0, 0, 7, 200 * us,
         80 * us},  // a seventh fewer exchanges: the strays are dropped
    };
    for (const Case& c : cases) {
        const Outcome out = simulate(c);
        EXPECT_GE(out.locked_after, 0) << c.rule;
        // The first exchange goes at 0: locked within 1.5 s at 8 a second, 2 s with losses.
        EXPECT_LE(out.locked_after, c.loss ? 2 * s : 1500 * ms) << c.rule;
        EXPECT_LE(out.worst, c.bound) << c.rule;
        EXPECT_LE(out.worst_settled, c.settled_bound) << c.rule;
        EXPECT_TRUE(out.covered) << c.rule;
        EXPECT_TRUE(out.inverse) << c.rule;
        EXPECT_EQ(out.strays_kept, 0) << c.rule;
        EXPECT_LE(out.rate_error_ppm, rate_bound_ppm) << c.rule;
        EXPECT_LE(out.rate_error_ppm, out.rate_uncertainty_ppm) << c.rule;
    }
}

// A sender that starts again has another clock: its exchanges are outliers at first, then the
// filter begins again from them and locks onto the new clock as it did onto the first.
TEST(ClockSync, BeginsAgainWhenTheSendersClockChanges) {
    ClockSync sync;
    std::int64_t jump = 0, restarted_at = -1, relocked_at = -1;
    for (std::int64_t t = start; t < start + 40 * s; t += 125 * ms) {
        if (t >= start + 20 * s) jump = 7 * s;
        const std::int64_t sender = t + hour + jump + 1 * ms;
        const auto taken = sync.add({t, sender, sender + 100 * us, t + 2 * ms + 100 * us});
        if (taken == ClockSync::Taken::restarted) restarted_at = t - start;
        if (restarted_at >= 0 && relocked_at < 0 && sync.locked()) relocked_at = t - start;
        if (t < start + 20 * s && t >= start + 2 * s) {
            ASSERT_TRUE(sync.locked());
        }
    }
    EXPECT_EQ(restarted_at, 20 * s + (ClockSync::restart_after - 1) * 125 * ms);
    EXPECT_LE(relocked_at - restarted_at, 1 * s);
    EXPECT_LE(std::llabs(sync.offset() - (hour + 7 * s)), 20 * us);
}

TEST(ClockSync, DropsWhatNoPathCouldGive) {
    struct Line {
        const char* rule;
        Exchange e;
        ClockSync::Taken taken;
    };
    const std::int64_t t = start + 10 * s, o = hour;
    const Line lines[] = {
        {"answered before asked", {t, t + o, t + o + 1 * ms, t - 1}, ClockSync::Taken::malformed},
        {"sent before received by the sender", {t, t + o, t + o - 1, t + 2 * ms}, ClockSync::Taken::malformed},
        {"a turnaround longer than the round trip", {t, t + o, t + o + 3 * ms, t + 2 * ms}, ClockSync::Taken::malformed},
        {"a round trip over 200 ms", {t, t + o, t + o, t + 201 * ms}, ClockSync::Taken::malformed},
        {"a little below zero is rounding", {t, t + o, t + o + 2 * ms + 5 * us, t + 2 * ms}, ClockSync::Taken::kept},
        {"from a window already closed", {t - 3 * s, t + o - 3 * s, t + o - 3 * s, t - 3 * s + 1 * ms},
         ClockSync::Taken::stale},
        {"later in the open window", {t + 500 * ms, t + o + 500 * ms, t + o + 500 * ms, t + 501 * ms},
         ClockSync::Taken::kept},
    };
    ClockSync sync;
    for (std::int64_t a = t - 2 * s; a < t; a += 250 * ms) sync.add({a, a + o, a + o, a + 1 * ms});
    for (const Line& l : lines) EXPECT_EQ(sync.add(l.e), l.taken) << l.rule;
}

}  // namespace
}  // namespace quillotone::net
