// Play on a schedule, in virtual time: several receivers of one sender, each with its own device,
// told when each frame is due from the simulator's truth, and measured against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "sim/ensemble.hpp"

namespace quillotone::sim {
namespace {

using engine::Engine;

// Both channels under 1e-6: the clock signal never is (its cosine is large where its sine is not).
bool silent_frame(std::span<const float> out, std::size_t j) {
    return std::fabs(out[2 * j]) < 1e-6f && std::fabs(out[2 * j + 1]) < 1e-6f;
}

// The largest |truth error| over the callbacks from `from` on, read at every 16th frame.
struct Worst {
    double from_s;
    double worst_ns = 0.0;
    std::size_t read = 0;
    void add(const Ensemble& ensemble, const Heard& h) {
        if (h.at < seconds(from_s)) return;
        for (std::size_t j = 0; j < h.out.size() / 2; j += 16) {
            if (const auto e = ensemble.error_ns(h, j)) {
                worst_ns = std::max(worst_ns, std::fabs(*e));
                ++read;
            }
        }
    }
};

// What the output needs of the delay: a frame is rendered up to two buffers before it sounds.
Duration room(const Device& d) { return seconds(2.0 * static_cast<double>(d.buffer_frames) / d.rate); }

struct DriftCase {
    std::uint32_t rate;
    std::size_t buffer;
    double device_ppm;
};

// Every device drift within ±250 ppm, at both rates and buffer sizes, against a sender 80 ppm fast,
// over a link with 3 ms of jitter: each receiver's frames sound within 0.05 ms of when they are
// due from 2 s on, with no frame dropped or doubled (no silence, no re-start after the first).
TEST(Sync, EveryDeviceDriftIsSteeredOutWithinTwoSeconds) {
    const std::vector<DriftCase> cases = {
        {48000, 256, +250}, {48000, 1024, -250}, {44100, 256, +100}, {44100, 1024, -100},
        {48000, 256, -100}, {44100, 1024, +250}, {44100, 256, -250}, {48000, 1024, +100},
    };
    Sender sender;
    sender.drift_ppm = 80;
    std::vector<Listener> listeners;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Listener l;
        l.seed = 100 + i;
        l.channel.delay = 2ms;
        l.channel.jitter = Jitter::Uniform;
        l.channel.jitter_amount = 3ms;
        l.device = Device{cases[i].rate, cases[i].buffer, cases[i].device_ppm, 20ms + Duration{1733 * (long)i}};
        l.delay = room(l.device) + 15ms;
        listeners.push_back(l);
    }
    Ensemble ensemble(sender, listeners);
    std::vector<Worst> worst(cases.size(), Worst{2.0});
    std::vector<Worst> settling(cases.size(), Worst{0.5});
    std::vector<std::size_t> silent_after(cases.size(), 0);
    std::vector<double> largest_change(cases.size(), 0.0), last_adjust(cases.size(), 0.0);
    ensemble.run_until(seconds(20), [&](const Heard& h) {
        worst[h.listener].add(ensemble, h);
        if (h.at < seconds(2)) settling[h.listener].add(ensemble, h);
        if (h.at > seconds(0.5))
            for (std::size_t j = 0; j < h.out.size() / 2; ++j) silent_after[h.listener] += silent_frame(h.out, j);
        const Engine& e = ensemble.engine(h.listener);
        const double dt = static_cast<double>(h.out.size() / 2) / ensemble.listener(h.listener).device.rate;
        if (h.at > seconds(0.5))
            largest_change[h.listener] = std::max(largest_change[h.listener], std::fabs(e.rate_adjust() - last_adjust[h.listener]) / dt);
        last_adjust[h.listener] = e.rate_adjust();
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DriftCase& c = cases[i];
        const Engine& e = ensemble.engine(i);
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz / " << c.buffer << ", device " << c.device_ppm << " ppm");
        std::printf("[ figures  ] sync, %u Hz / %zu frames, device %+g ppm, sender +80 ppm, jitter 0-3 ms: worst "
                    "error %.4f ms in the first 2 s, %.4f ms after (%zu frames read); correction %+.1f ppm, changing "
                    "%.0f ppm/s at most; engine's own error %+.4f ms\n",
                    c.rate, c.buffer, c.device_ppm, settling[i].worst_ns / 1e6, worst[i].worst_ns / 1e6, worst[i].read,
                    e.rate_adjust() * 1e6, largest_change[i] * 1e6, e.error_ms().value_or(NAN));
        EXPECT_GT(worst[i].read, 1000u);
        EXPECT_LT(worst[i].worst_ns, 50e3);
        EXPECT_EQ(silent_after[i], 0u);
        EXPECT_EQ(e.stats().streams, 1u);
        EXPECT_EQ(e.stats().underruns, 0u);
        EXPECT_TRUE(e.in_schedule());
        EXPECT_NEAR(e.rate_adjust(), -c.device_ppm * 1e-6, 5e-6);  // it learned the device's drift
        EXPECT_LE(largest_change[i], 2.01e-3);                     // a glide, not a jump
        ASSERT_TRUE(e.error_ms());
        EXPECT_LT(std::fabs(*e.error_ms()), 0.05);
    }
}

// A stream starts when its first frame is due, to a fraction of a frame: the render before that
// instant is silent up to it, then plays the stream from the phase it has there. Device clocks
// started at odd instants, so the due point falls anywhere within a buffer and a frame.
TEST(Sync, AStreamStartsWhenItsFirstFrameIsDue) {
    std::vector<Listener> listeners;
    for (int i = 0; i < 6; ++i) {
        Listener l;
        l.seed = 7 + static_cast<std::uint64_t>(i);
        l.device = Device{i % 2 ? 44100u : 48000u, i < 3 ? 256u : 1024u, i % 3 ? 250.0 : -250.0,
                          1ms + Duration{1'000'003 * i + 7919 * i * i}};
        l.delay = room(l.device) + 10ms + Duration{613'117 * i};
        listeners.push_back(l);
    }
    Ensemble ensemble(Sender{}, listeners);
    std::vector<std::optional<double>> onset(listeners.size());
    std::vector<double> first_error(listeners.size(), NAN);
    std::vector<std::size_t> after(listeners.size(), 0);
    ensemble.run_until(seconds(0.5), [&](const Heard& h) {
        for (std::size_t j = 0; j < h.out.size() / 2; ++j) {
            if (!onset[h.listener] && !silent_frame(h.out, j))
                onset[h.listener] = static_cast<double>(h.sounds.count()) + static_cast<double>(j) * h.frame_ns;
            // The filter's first 24 frames still reach back into the silence before the stream.
            if (onset[h.listener] && ++after[h.listener] == 48)
                first_error[h.listener] = ensemble.error_ns(h, j).value_or(NAN);
        }
    });
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        const Device& d = listeners[i].device;
        const double frame = 1e9 / (d.rate * (1.0 + d.drift_ppm * 1e-6));
        ASSERT_TRUE(onset[i]) << i;
        const double due = static_cast<double>(listeners[i].delay.count());
        std::printf("[ figures  ] start, %u Hz / %zu frames: first sound %.2f µs after its due instant (an output frame "
                    "is %.2f µs), error %.3f µs 48 frames on\n",
                    d.rate, d.buffer_frames, (*onset[i] - due) / 1e3, frame / 1e3, first_error[i] / 1e3);
        // The first output frame at or after it. Within a render the engine counts output frames at
        // the nominal rate; the device's drift moves the last of 1,024 by up to 5 µs.
        EXPECT_GE(*onset[i] - due, -0.25 * frame) << i;
        EXPECT_LT(*onset[i] - due, 1.25 * frame) << i;
        EXPECT_LT(std::fabs(first_error[i]), 0.25 * frame) << i;
    }
}

// The schedule jumps (the clock filter restarted, or the delay was changed): past 20 ms play starts
// again from the new schedule; a few ms, and small corrections several times a second, are steered
// out without silence or a step, within 2 s (4 s for a few ms).
TEST(Sync, AScheduleThatJumpsStartsAgainAndSmallCorrectionsGlide) {
    struct Case {
        const char* what;
        Duration shift;
        int times;  // corrections, 250 ms apart
        bool reprime;
    };
    for (const Case c : {Case{"30 ms later", 30ms, 1, true}, Case{"30 ms earlier", -30ms, 1, true},
                         Case{"0.2 ms later, 8 times", 200us, 8, false}, Case{"0.3 ms earlier, 8 times", -300us, 8, false},
                         // A step of a few ms, as when play joins the schedule: glided in, not swung past.
                         Case{"5 ms later", 5ms, 1, false}, Case{"4 ms earlier", -4ms, 1, false}}) {
        SCOPED_TRACE(c.what);
        Listener l;
        l.channel.delay = 2ms;
        l.channel.jitter = Jitter::Uniform;
        l.channel.jitter_amount = 2ms;
        l.device = Device{44100, 256, 100};
        l.delay = 60ms;  // room for the 30 ms earlier
        Ensemble ensemble(Sender{}, {l});
        std::size_t silent = 0;
        double largest_step = 0.0, worst_late = 0.0, worst_after_ms = 0.0;
        std::optional<std::array<float, 2>> previous;
        ensemble.run_until(seconds(3), [&](const Heard& h) { previous = std::array<float, 2>{h.out[h.out.size() - 2], h.out.back()}; });
        for (int k = 0; k < c.times; ++k) {
            ensemble.shift(0, c.shift);
            ensemble.run_until(seconds(3.0 + 0.25 * (k + 1)), [&](const Heard& h) {
                for (std::size_t j = 0; j < h.out.size() / 2; ++j) {
                    silent += silent_frame(h.out, j);
                    if (previous)
                        largest_step = std::max({largest_step, static_cast<double>(std::fabs(h.out[2 * j] - (*previous)[0])),
                                                 static_cast<double>(std::fabs(h.out[2 * j + 1] - (*previous)[1]))});
                    previous = std::array<float, 2>{h.out[2 * j], h.out[2 * j + 1]};
                }
            });
        }
        // A step of a few ms takes longer to glide in at the correction's slew: about 3.2 s for 5 ms.
        const double settled = 3.0 + 0.25 * c.times + (std::chrono::abs(c.shift) >= 1ms && !c.reprime ? 4.0 : 2.0);
        ensemble.run_until(seconds(settled + 3.0), [&](const Heard& h) {
            if (h.at < seconds(settled)) return;
            for (std::size_t j = 0; j < h.out.size() / 2; j += 16)
                if (const auto e = ensemble.error_ns(h, j)) worst_late = std::max(worst_late, std::fabs(*e));
            worst_after_ms = std::max(worst_after_ms, std::fabs(ensemble.engine(0).error_ms().value_or(1e9)));
        });
        const double clean_step = 2 * M_PI * clock_frequency / 44100 * clock_amplitude;
        std::printf("[ figures  ] schedule %s: %.2f ms silent, largest step %.5f (the signal's own %.5f), worst error "
                    "%.4f ms from %.0f s after the last change\n",
                    c.what, static_cast<double>(silent) / 44.1, largest_step, clean_step, worst_late / 1e6,
                    settled - 3.0 - 0.25 * c.times);
        EXPECT_LT(worst_late, 50e3);
        EXPECT_LT(worst_after_ms, 0.05);
        EXPECT_TRUE(ensemble.engine(0).in_schedule());
        if (c.reprime) {
            // Later: silence until the frame at the read point is due; earlier: what has passed is
            // skipped, as at a start.
            EXPECT_TRUE(c.shift > 0ms ? silent > 1200u : largest_step > 10 * clean_step);
        } else {
            EXPECT_EQ(silent, 0u);
            EXPECT_LT(largest_step, clean_step * 1.01);
        }
    }
}

// Play that kept the queue joins a schedule (the receiver's first lock): 5 ms behind it, it skips
// ahead at once, on schedule within half a second; 3 ms ahead, it glides in, without swinging past,
// within 4 s. Neither is silent or steps beyond the signal's own.
TEST(Sync, PlayJoiningAScheduleSkipsAheadOrGlidesIn) {
    struct Case {
        const char* what;
        double error_ms;  // at the join, positive: behind
        double settled_s;  // after the join
    };
    for (const Case c : {Case{"5 ms behind", 5.0, 0.5}, Case{"3 ms ahead", -3.0, 4.0}}) {
        SCOPED_TRACE(c.what);
        Listener l;
        l.channel.delay = 2ms;
        l.device = Device{48000, 256, 100};
        l.schedule = false;
        l.delay = 15ms;  // about where the queue plays: the truth reads within ±20 ms of it
        Ensemble ensemble(Sender{}, {l});
        // Where the queue plays against the truth's schedule, just before the join.
        double queue_ns = 0;
        ensemble.run_until(seconds(3), [&](const Heard& h) {
            if (h.at < seconds(2.9)) return;
            if (const auto e = ensemble.error_ns(h, 0)) queue_ns = *e;
        });
        engine::Schedule schedule = ensemble.schedule(0);
        const double moved_ns = queue_ns - c.error_ms * 1e6;  // due that much later: the error is c.error_ms
        schedule.due += std::chrono::nanoseconds(std::llround(moved_ns));
        ensemble.engine(0).set_schedule(schedule);
        std::size_t silent = 0;
        double largest_step = 0.0, worst_ns = 0.0;
        std::optional<std::array<float, 2>> previous;
        const double clean_step = 2 * M_PI * clock_frequency / 48000 * clock_amplitude;
        ensemble.run_until(seconds(3.0 + c.settled_s + 2.0), [&](const Heard& h) {
            for (std::size_t j = 0; j < h.out.size() / 2; ++j) {
                silent += silent_frame(h.out, j);
                if (previous)
                    largest_step = std::max({largest_step, static_cast<double>(std::fabs(h.out[2 * j] - (*previous)[0])),
                                             static_cast<double>(std::fabs(h.out[2 * j + 1] - (*previous)[1]))});
                previous = std::array<float, 2>{h.out[2 * j], h.out[2 * j + 1]};
            }
            if (h.at < seconds(3.0 + c.settled_s)) return;
            for (std::size_t j = 0; j < h.out.size() / 2; j += 16)
                if (const auto e = ensemble.error_ns(h, j)) worst_ns = std::max(worst_ns, std::fabs(*e - moved_ns));
        });
        std::printf("[ figures  ] joining %s: %.2f ms silent, largest step %.5f (the signal's own %.5f), worst error "
                    "%.4f ms from %.1f s after the join\n",
                    c.what, static_cast<double>(silent) / 48.0, largest_step, clean_step, worst_ns / 1e6, c.settled_s);
        EXPECT_EQ(silent, 0u);
        EXPECT_LT(worst_ns, 50e3);
        EXPECT_TRUE(ensemble.engine(0).in_schedule());
        EXPECT_LT(largest_step, clean_step * 1.01);
    }
}

// A stall on the link holds the packets back until the queue runs dry: the bridge plays, and when
// the audio comes back play is on schedule at once, the frames whose time passed dropped (not
// played late), cross-faded from the bridge.
TEST(Sync, AfterALatePacketPlayIsBackOnScheduleAtOnce) {
    for (const std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        Listener l;
        l.channel.delay = 1ms;
        l.delay = 20ms;
        l.device = Device{rate, 256, -250};
        l.channel.stalls.push_back(Stall{2s, 35ms});
        Ensemble ensemble(Sender{}, {l});
        double worst = 0.0, engine_worst = 0.0, largest_step = 0.0;
        std::size_t silent = 0, read = 0;
        std::optional<float> previous;
        ensemble.run_until(seconds(4), [&](const Heard& h) {
            for (std::size_t j = 0; j < h.out.size() / 2; ++j) {
                silent += h.at > 1s && silent_frame(h.out, j);
                if (h.at > 1s && previous)
                    largest_step = std::max(largest_step, static_cast<double>(std::fabs(h.out[2 * j + 1] - *previous)));
                previous = h.out[2 * j + 1];
            }
            // From 5 ms after the stall's end (the cross-fade from the bridge is 2 ms).
            if (h.at < 2040ms) return;
            for (std::size_t j = 0; j < h.out.size() / 2; j += 4)
                if (const auto e = ensemble.error_ns(h, j)) {
                    worst = std::max(worst, std::fabs(*e));
                    ++read;
                }
            engine_worst = std::max(engine_worst, std::fabs(ensemble.engine(0).error_ms().value_or(1e9)));
        });
        const Engine& e = ensemble.engine(0);
        std::printf("[ figures  ] late packets after a 35 ms stall, %u Hz: %llu underrun, worst error after it %.4f ms, "
                    "%.2f ms silent, largest step %.4f; %llu ms concealed\n",
                    rate, static_cast<unsigned long long>(e.stats().underruns), worst / 1e6,
                    static_cast<double>(silent) * 1000.0 / rate, largest_step,
                    static_cast<unsigned long long>(e.stats().concealed_frames / 48));
        EXPECT_EQ(e.stats().underruns, 1u);  // the stall did run the queue dry
        EXPECT_EQ(e.stats().streams, 1u);
        EXPECT_GT(read, 1000u);
        EXPECT_LT(worst, 50e3);
        EXPECT_LT(engine_worst, 0.05);
        EXPECT_EQ(silent, 0u);  // the bridge covered it
        EXPECT_LT(largest_step, 0.05);
    }
}

// Lost packets on schedule: concealed, and their real audio put back in time by repair, so that
// what plays is sample for sample what a receiver that lost nothing plays (on schedule, when
// packets came does not change what plays, as long as they came in time). The slack the engine
// reports is what the link left of the delay.
TEST(Sync, RepairedHolesPlayAsIfNothingWasLostAndTheSlackIsKnown) {
    for (const std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        Listener clean;
        clean.device = Device{rate, 256, 150};
        clean.delay = 40ms;
        Listener lossy = clean;
        lossy.seed = 3;  // its first packet comes: both start with the same one
        lossy.channel.delay = 3ms;
        lossy.channel.jitter = Jitter::Uniform;
        lossy.channel.jitter_amount = 4ms;
        lossy.channel.loss = 0.03;
        lossy.repair = 6ms;
        Ensemble ensemble(Sender{}, {clean, lossy});
        std::vector<float> heard[2];
        ensemble.run_until(seconds(10), [&](const Heard& h) { heard[h.listener].insert(heard[h.listener].end(), h.out.begin(), h.out.end()); });
        const Engine& e = ensemble.engine(1);
        const std::size_t n = std::min(heard[0].size(), heard[1].size()) - 2 * rate / 10;  // the last holes may be open
        std::size_t differing = 0;
        // From half a second on: a receiver whose first packets were lost started with a later one.
        for (std::size_t i = rate; i < n; ++i) differing += std::memcmp(&heard[0][i], &heard[1][i], sizeof(float)) != 0;
        // Packets leave 3.33 ms after their first frame's capture, arrive 3 to 7 ms later, and the
        // output holds 2 × 256 frames.
        const double slack = 40.0 - 160 / 48.0 - 7.0 - 512.0 * 1000.0 / rate;
        std::printf("[ figures  ] repair on schedule, %u Hz: %llu packets lost, %llu frames recovered, %zu samples "
                    "differ from the lossless receiver; smallest slack %.2f ms (expected about %.2f)\n",
                    rate, static_cast<unsigned long long>(ensemble.counters(1).lost),
                    static_cast<unsigned long long>(e.stats().recovered_frames), differing, e.slack_ms().value_or(NAN),
                    slack);
        EXPECT_GT(ensemble.counters(1).lost, 50u);
        EXPECT_GT(e.stats().recovered_frames, 160u * 50);
        EXPECT_EQ(differing, 0u);
        ASSERT_TRUE(e.slack_ms());
        EXPECT_NEAR(*e.slack_ms(), slack, 0.3);
        ASSERT_TRUE(ensemble.engine(0).slack_ms());
        EXPECT_NEAR(*ensemble.engine(0).slack_ms(), 40.0 - 160 / 48.0 - 1.0 - 512.0 * 1000.0 / rate, 0.01);
    }
}

// With no schedule ever set, the entry that is told each render's instant plays exactly what the
// one without it plays, sample for sample, through jitter, loss, repair, stalls and 44.1 kHz; so
// does an engine whose schedule was cleared before its stream began.
TEST(Sync, WithoutAScheduleTheEnginePlaysAsItAlwaysHas) {
    struct Case {
        const char* what;
        Channel channel;
        Device device;
        std::optional<Duration> repair;
    };
    Channel lossy;
    lossy.jitter = Jitter::Exponential;
    lossy.jitter_amount = 3ms;
    lossy.loss = 0.03;
    Channel bursty = lossy;
    bursty.burst = 3.0;
    bursty.loss = 0.05;
    bursty.reorder = 0.01;
    Channel stalled;
    stalled.stalls = {Stall{3s, 30ms}, Stall{5s, 120ms}};
    for (const Case& c : {Case{"48 kHz, jitter and loss, repaired", lossy, Device{48000, 256, 0}, 4ms},
                          Case{"44.1 kHz, runs of losses and reordering, repaired", bursty, Device{44100, 1024, 120}, 8ms},
                          Case{"44.1 kHz, jitter and loss", lossy, Device{44100, 256, -200}, std::nullopt},
                          Case{"48 kHz, stalls", stalled, Device{48000, 480, 50}, std::nullopt}}) {
        SCOPED_TRACE(c.what);
        std::vector<Listener> listeners(3);
        for (Listener& l : listeners) {
            l.seed = 21;
            l.channel = c.channel;
            l.device = c.device;
            l.repair = c.repair;
            l.schedule = false;
        }
        listeners[0].timed = false;
        listeners[2].schedule = true;
        Sender sender;
        sender.drift_ppm = -60;
        Ensemble ensemble(sender, listeners);
        ensemble.engine(2).clear_schedule();
        std::vector<float> heard[3];
        ensemble.run_until(seconds(8), [&](const Heard& h) { heard[h.listener].insert(heard[h.listener].end(), h.out.begin(), h.out.end()); });
        const Engine::Stats& st = ensemble.engine(0).stats();
        std::printf("[ figures  ] no schedule, %s: %zu samples compared, %llu underruns, %lld frames lost, %llu "
                    "recovered\n",
                    c.what, heard[0].size(), static_cast<unsigned long long>(st.underruns),
                    static_cast<long long>(st.lost_frames), static_cast<unsigned long long>(st.recovered_frames));
        EXPECT_GT(st.lost_frames + static_cast<std::int64_t>(st.underruns), 0);
        for (int k : {1, 2}) {
            ASSERT_EQ(heard[k].size(), heard[0].size());
            EXPECT_EQ(std::memcmp(heard[k].data(), heard[0].data(), heard[0].size() * sizeof(float)), 0) << k;
            EXPECT_EQ(format_report(ensemble.engine(k).stats(), ensemble.engine(k).target()),
                      format_report(st, ensemble.engine(0).target()));
            EXPECT_FALSE(ensemble.engine(k).in_schedule());
            EXPECT_FALSE(ensemble.engine(k).slack_ms());
        }
    }
}

}  // namespace
}  // namespace quillotone::sim
