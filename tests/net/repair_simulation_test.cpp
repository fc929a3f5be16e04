// Loss repair in virtual time: the real asker on the receiver's side and the real ring and
// allowance on the sender's, against the real engine, over a simulated link that loses and delays
// both ways. Each case plays the same stream twice, with the same losses: once with nothing
// repaired, once with repair; each output is measured against the source where the lost blocks
// played (sim::measure_loss, as the end-to-end benchmark measures recordings).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <cctype>
#include <vector>

#include "engine/engine.hpp"
#include "net/block.hpp"
#include "net/extension.hpp"
#include "net/repair_asker.hpp"
#include "net/repair_ring.hpp"
#include "net/wire.hpp"
#include "sim/analysis.hpp"
#include "sim/loss.hpp"
#include "sim/simulation.hpp"

namespace quillotone::sim {
namespace {

using engine::Engine;

// The test suite plays a few cases briefly; the table in docs/performance.md is this file built as
// bench/repair_table, every case for 30 s.
#ifdef QUILLOTONE_REPAIR_TABLE
constexpr double run_seconds = 30;
#else
constexpr double run_seconds = 8;
#endif
constexpr std::size_t block_frames = 160;

struct Link {
    std::string name;
    double loss;
    double burst;
    double delay_ms;   // one way, both ways
    double jitter_ms;  // extra delay drawn evenly from [0, 2 × this): ± this around its middle
};

Channel channel_of(const Link& l) {
    Channel c;
    c.delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(l.delay_ms));
    c.jitter = l.jitter_ms > 0 ? Jitter::Uniform : Jitter::None;
    c.jitter_amount = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(2 * l.jitter_ms));
    c.in_order = true;  // as the relay keeps it
    c.loss = l.loss;
    c.burst = l.burst;
    return c;
}

struct Played {
    std::vector<float> out;
    std::vector<std::uint32_t> lost;  // the positions of the audio packets lost
    Engine::Stats stats;
    Counters audio, requests, repairs;
    std::uint64_t repair_bytes = 0, request_bytes = 0;  // on the wire, sealed
    std::uint64_t repaired_frames = 0;                  // sent again
    double target_ms = 0, round_trip_ms = 0;            // the engine's target and the asker's round trip, at the end
};

enum class Mode { lossy, repaired };

// Both ends as the receive loop and the sender loop run them: the receiver asks after each push
// and when a retry comes due; the sender gathers each entry's kept pieces into one repair.
Played play(const Link& link, Signal signal, Mode mode, std::uint64_t seed) {
    Engine e;
    Scenario s;
    s.seed = seed;
    s.sender.signal = signal;
    s.channel = channel_of(link);
    s.back = channel_of(link);
    Simulation sim(s, e);
    Played p;

    net::RepairAsker asker;
    net::RepairRing ring;
    net::RepairAllowance allowance;
    std::array<float, net::block_capacity> gathered{};
    std::vector<std::uint8_t> plain(2048);

    const auto ask = [&](Duration t) {
        std::array<net::Missing, engine::HoleLog::kept> missing{};
        std::size_t count = 0;
        const auto open = e.open_holes();
        for (const auto& h : open.list())
            missing[count++] = {h.position, h.frames, static_cast<double>(h.deadline) / 48.0};
        const auto entries = asker.due(std::span(missing).first(count), at(t), net::request_max_frames);
        if (!entries.empty()) {
            const std::size_t n = net::write_repair_request(entries, plain);
            sim.send_request(t, std::vector<std::uint8_t>(plain.begin(), plain.begin() + static_cast<long>(n)));
            p.request_bytes += net::nonce_size + n + net::tag_size;
        }
        // The loop's wait: until the next retry, at least 0.1 ms.
        if (auto retry = asker.next_retry())
            sim.wake_at(std::max(std::chrono::duration_cast<Duration>(*retry - Instant{}), t + Duration{100'000}));
    };
    const auto send_repair = [&](Duration t, std::uint32_t position, std::size_t samples) {
        if (!allowance.allow(at(t), static_cast<int>(samples / 2))) return;
        const auto piece = std::span<const float>(gathered).first(samples);
        const std::size_t n = net::write_repair(position, piece, plain);
        std::vector<std::uint8_t> payload(samples * 4);
        encode(piece, payload);
        sim.send_repair(t, position, std::move(payload));
        p.repair_bytes += net::nonce_size + n + net::tag_size;
        p.repaired_frames += samples / 2;
    };
    if (mode == Mode::repaired) {
        Repairing r;
        r.sent = [&](Duration, std::uint32_t position, std::span<const float> samples) {
            net::Block b;
            std::copy(samples.begin(), samples.end(), b.samples.begin());
            b.len = samples.size();
            b.position = position;
            ring.keep(b);
        };
        r.pushed = ask;
        r.woke = [&](Duration t) {
            if (asker.next_retry()) ask(t);
        };
        r.request = [&](Duration t, std::span<const std::uint8_t> bytes) {
            const auto frame = net::parse_extension(bytes);
            ASSERT_TRUE(frame && std::holds_alternative<net::RepairRequest>(*frame));
            const auto& request = std::get<net::RepairRequest>(*frame);
            std::uint32_t asked = 0;
            for (const auto& entry : request.used()) asked += entry.frames;
            if (asked > net::request_max_frames) return;
            for (const auto& entry : request.used()) {
                std::uint32_t start = 0;
                std::size_t samples = 0;
                ring.find(entry, [&](std::uint32_t position, std::span<const float> piece) {
                    if (samples > 0 && position != start + samples / 2) {
                        send_repair(t, start, samples);
                        samples = 0;
                    }
                    if (samples == 0) start = position;
                    std::copy(piece.begin(), piece.end(), gathered.begin() + static_cast<long>(samples));
                    samples += piece.size();
                });
                if (samples > 0) send_repair(t, start, samples);
            }
        };
        r.repair = [&](Duration t, std::uint32_t position, std::span<const std::uint8_t> payload) {
            const auto done = e.repair(position, payload);
            if (done == Engine::Repair::filled || done == Engine::Repair::too_late) asker.arrived(position, at(t));
            if (auto retry = asker.next_retry())
                sim.wake_at(std::max(std::chrono::duration_cast<Duration>(*retry - Instant{}), t + Duration{100'000}));
        };
        sim.set_repairing(std::move(r));
    }
    sim.run_until(seconds(run_seconds), [&](const Callback& c) {
        p.out.insert(p.out.end(), c.out.begin(), c.out.end());
    });
    p.lost = sim.lost_positions();
    p.stats = e.stats();
    p.target_ms = static_cast<double>(e.target()) / 48.0;
    p.round_trip_ms = asker.round_trip_ms();
    p.audio = sim.counters();
    p.requests = sim.requests();
    p.repairs = sim.repairs();
    return p;
}

struct Figures {
    double lost_share = 0;       // of the blocks sent, lost
    double concealed_share = 0;  // of the frames sent, concealed in the end (the engine's count)
    double left_share = 0;       // of the blocks sent, lost and in a stretch still unlike the source
    LossFigures plain, repaired;
    double traffic = 0;          // repair bytes against audio bytes
    double requests_per_second = 0;
};

LossFigures heard(const Played& p, const Signal& signal, std::uint64_t seed) {
    std::vector<float> source(p.out.size());
    SignalSource(signal, 48000.0, seed ^ 0x5157u).generate(source);  // as the simulated sender plays it
    std::vector<LostBlock> lost;
    for (const std::uint32_t position : p.lost) lost.push_back({static_cast<double>(position), block_frames});
    return measure_loss({.source = source,
                         .received = p.out,
                         .sent = source,
                         .lost = lost,
                         .tone = signal.kind == Signal::Kind::Sine ? signal.frequency : 0.0});
}

Figures measure(const Link& link, Signal signal, std::uint64_t seed) {
    const Played plain = play(link, signal, Mode::lossy, seed);
    const Played repaired = play(link, signal, Mode::repaired, seed);
    Figures f;
    f.plain = heard(plain, signal, seed);
    f.repaired = heard(repaired, signal, seed);
    const double sent = static_cast<double>(repaired.audio.sent);
    f.lost_share = static_cast<double>(repaired.audio.lost) / sent;
    f.concealed_share = static_cast<double>(repaired.stats.concealed_frames) / (sent * block_frames);
    // A stretch still unlike the music: under 20 dB (concealed ones score about 8, repaired ones
    // near what played elsewhere, a cross-fade at an edge between). A tone's concealment scores as
    // high as its repair: its share is the engine's count alone.
    double left = 0;
    const auto& r = f.repaired;
    for (std::size_t i = 0; i < r.stretches.size(); ++i)
        if (r.stretch_db[i] < 20) left += static_cast<double>(r.stretches[i].second - r.stretches[i].first);
    const double measured_blocks = static_cast<double>(r.to - r.from) / block_frames;
    f.left_share = left / block_frames / measured_blocks;
    f.traffic = static_cast<double>(repaired.repair_bytes) / (sent * net::audio_max_size);
    f.requests_per_second = static_cast<double>(repaired.requests.sent) / run_seconds;
    std::printf("[ figures  ] %s, %s: %.2f %% of blocks lost; left concealed %.3f %% of frames (engine), %.3f %% of "
                "blocks (audio); SNR over the lost stretches %.1f dB → %.1f dB (median %.1f → %.1f, elsewhere %.1f); "
                "hard silence %.3f %% → %.3f %%; repairs %.2f %% of the stream's bytes (%llu sent, %llu lost), "
                "%.1f requests/s (%llu lost); target %.1f ms, round trip %.1f ms\n",
                link.name.c_str(), signal.kind == Signal::Kind::Music ? "music" : "tone", 100 * f.lost_share,
                100 * f.concealed_share, 100 * f.left_share, f.plain.snr_db, r.snr_db, f.plain.median_db, r.median_db,
                r.floor_db, 100 * f.plain.silent_share, 100 * r.silent_share, 100 * f.traffic,
                static_cast<unsigned long long>(repaired.repairs.sent), static_cast<unsigned long long>(repaired.repairs.lost),
                f.requests_per_second, static_cast<unsigned long long>(repaired.requests.lost), repaired.target_ms,
                repaired.round_trip_ms);
    return f;
}

// ---- the cases ----

class Repairs : public ::testing::TestWithParam<Link> {};

// Repair leaves only what could not come in time concealed, never more silence, never worse sound,
// never more than the allowance in traffic; without jitter, most of what was lost is put right.
// (With ±10 ms each way the round trip outlasts the target: little can come in time.)
TEST_P(Repairs, PutBackWhatCanComeInTime) {
    const Link& link = GetParam();
    for (const Signal signal : {Signal::sine(997.0, 0.5f), Signal::music(0.5f)}) {
        const Figures f = measure(link, signal, 5);
        ASSERT_TRUE(f.plain.ok && f.repaired.ok);
        EXPECT_NEAR(f.lost_share, link.loss, 0.4 * link.loss);
        EXPECT_LE(f.concealed_share, 1.02 * f.lost_share);
        // No worse: a tone's concealment scores near its repair already, and where little is
        // repaired the pooled figure moves by a dB with where the fills meet the underruns.
        EXPECT_GE(f.repaired.snr_db, f.plain.snr_db - (signal.kind == Signal::Kind::Music ? 0.5 : 1.5));
        EXPECT_LE(f.repaired.silent_share, f.plain.silent_share + 0.0005);
        // The allowance: a twelfth of the stream's frames, each repair datagram a little longer.
        EXPECT_LT(f.traffic, 1.0 / 12 * 1.02);
        // Without jitter most of a random loss is put right; of a run of three, the frames that play
        // before a repair can come stay concealed.
        if (link.jitter_ms == 0 && link.burst <= 1.0) {
            EXPECT_LT(f.concealed_share, 0.15 * link.loss);
            if (signal.kind == Signal::Kind::Music) {
                EXPECT_GT(f.repaired.snr_db, f.plain.snr_db + 6.0);
            }
        }
        if (link.jitter_ms == 0 && link.burst > 1.0) {
            EXPECT_LT(f.concealed_share, 0.9 * f.lost_share);
        }
    }
}

std::vector<Link> links() {
#ifndef QUILLOTONE_REPAIR_TABLE
    return {{"5 % random, 0.25 ms each way, no jitter", 0.05, 1.0, 0.25, 0.0},
            {"5 % in runs of 3, 0.25 ms each way, no jitter", 0.05, 3.0, 0.25, 0.0},
            {"5 % random, 1.5 ms each way, ±10 ms", 0.05, 1.0, 1.5, 10.0}};
#endif
    std::vector<Link> all;
    for (const auto& [loss, burst, what] : {std::tuple{0.01, 1.0, "1 % random"}, std::tuple{0.05, 1.0, "5 % random"},
                                            std::tuple{0.05, 3.0, "5 % in runs of 3"}})
        for (const double delay : {0.25, 1.5})
            for (const double jitter : {0.0, 10.0})
                all.push_back({std::string(what) + ", " + (delay < 1 ? "0.25" : "1.5") + " ms each way, " +
                                   (jitter > 0 ? "±10 ms" : "no jitter"),
                               loss, burst, delay, jitter});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Simulation, Repairs, ::testing::ValuesIn(links()), [](const auto& test) {
    std::string name;
    for (const char c : test.param.name)
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return name;
});

// With nothing lost nothing is asked, and the output is the one without repair, bit for bit.
TEST(Repairs, WithNoLossTheOutputIsBitIdenticalToThatWithoutRepair) {
    for (const double jitter : {0.0, 10.0}) {
        const Link link{"no loss", 0.0, 1.0, 0.25, jitter};
        const Played plain = play(link, Signal::music(0.5f), Mode::lossy, 9);
        const Played repaired = play(link, Signal::music(0.5f), Mode::repaired, 9);
        EXPECT_EQ(repaired.requests.sent, 0u);
        EXPECT_EQ(repaired.repairs.sent, 0u);
        ASSERT_FALSE(plain.out.empty());
        EXPECT_TRUE(plain.out == repaired.out);
    }
}

}  // namespace
}  // namespace quillotone::sim
