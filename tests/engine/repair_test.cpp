// The real audio of lost blocks coming again late: put into the hole before it plays, the output is
// the one the stream would have played with no loss; otherwise nothing changes. Each case plays one
// stream whole, with blocks lost, and with some of them sent again, and compares frame for frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "feed.hpp"
#include "sim/analysis.hpp"
#include "sim/random.hpp"
#include "sim/signal.hpp"

namespace quillotone::engine {
namespace {

using testing::bytes_of;
using testing::packet_frames;
using testing::packet_ms;
using testing::run_of;
using testing::ms;
using Repair = Engine::Repair;

constexpr std::size_t stream_packets = 300;  // one second
constexpr std::size_t priming = 10;   // blocks queued before the output starts
constexpr std::size_t render_frames = 256;    // output frames a render
constexpr std::uint32_t first_position = 1000;

std::vector<float> stream(sim::Signal signal) {
    std::vector<float> samples(2 * packet_frames * stream_packets);
    sim::SignalSource(signal, 48000.0).generate(samples);
    return samples;
}

// Block `first` and the `count - 1` after it, sent again as one, or part of it from `skip` frames in.
struct Resend {
    std::size_t first;
    std::size_t count = 1;
    Repair want = Repair::filled;
    // Sent right after block `after` is pushed, or, when none, before chunk render `render`.
    std::optional<std::size_t> after = std::nullopt;
    std::size_t render = 0;
};

std::uint32_t position_of(std::size_t block) { return static_cast<std::uint32_t>(first_position + block * packet_frames); }
std::vector<std::uint8_t> block_bytes(std::span<const float> samples, std::size_t first, std::size_t count) {
    return bytes_of(samples.subspan(2 * packet_frames * first, 2 * packet_frames * count));
}

struct Played {
    std::vector<float> out;
    Engine::Stats stats;
    std::vector<Repair> got;
    Engine::OpenHoles open;  // when the chunk renders begin
};

// What the output plays of `samples` with the blocks in `lost` missing and `resends` coming again.
// Every block is pushed before the output plays past the first ten, so that all runs render from
// queues of the same length and line up frame for frame.
Played play(std::span<const float> samples, const std::set<std::size_t>& lost, std::uint32_t rate = 48000,
            const std::vector<Resend>& resends = {}) {
    Engine e;
    Played p;
    const auto resend = [&](const Resend& r) {
        p.got.push_back(e.repair(position_of(r.first), block_bytes(samples, r.first, r.count)));
    };
    const auto push = [&](std::size_t k) {
        if (lost.contains(k)) return;
        e.push(position_of(k), block_bytes(samples, k, 1), ms(static_cast<double>(k) * packet_ms));
        for (const Resend& r : resends)
            if (r.after == k) resend(r);
    };
    for (std::size_t k = 0; k < priming; ++k) push(k);
    const double step = 48000.0 / rate;
    // The first render takes everything beyond the target, so that nothing queued is dropped.
    p.out.resize(2 * static_cast<std::size_t>(std::ceil(static_cast<double>(e.usable() - e.target()) / step)));
    e.render(p.out, rate);
    for (std::size_t k = priming; k < stream_packets; ++k) push(k);
    p.open = e.open_holes();
    std::vector<float> chunk(2 * render_frames);
    for (std::size_t r = 0; static_cast<double>(e.usable()) > static_cast<double>(e.target() + 2 * render_frames) * step; ++r) {
        for (const Resend& s : resends)
            if (!s.after && s.render == r) resend(s);
        e.render(chunk, rate);
        p.out.insert(p.out.end(), chunk.begin(), chunk.end());
    }
    p.stats = e.stats();
    return p;
}

const sim::Signal tone = sim::Signal::sine(997.0, 0.5f);
const sim::Signal music = sim::Signal::music(0.8f);

struct RepairCase {
    const char* name;
    sim::Signal signal;
    std::set<std::size_t> lost;
    std::vector<Resend> resends;
    // The output equals that of a stream that lost these blocks (none: the clean one); when unset,
    // some of the hole stays concealed and the output lies between the two.
    std::optional<std::set<std::size_t>> as_if_lost;
    std::uint64_t recovered;
    std::uint64_t concealed;
    std::uint32_t rate = 48000;
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class Repairs : public ::testing::TestWithParam<RepairCase> {};

TEST_P(Repairs, PutTheRealAudioBackOnlyWhereItCanPlayAsIfNeverLost) {
    const RepairCase& c = GetParam();
    const auto samples = stream(c.signal);
    const Played repaired = play(samples, c.lost, c.rate, c.resends);
    ASSERT_EQ(repaired.got.size(), c.resends.size());
    for (std::size_t i = 0; i < c.resends.size(); ++i) EXPECT_EQ(repaired.got[i], c.resends[i].want) << "resend " << i;
    EXPECT_EQ(repaired.stats.recovered_frames, c.recovered);
    EXPECT_EQ(repaired.stats.concealed_frames, c.concealed);
    EXPECT_EQ(repaired.stats.lost_frames, static_cast<std::int64_t>(c.lost.size() * packet_frames));

    if (c.as_if_lost) {
        const Played reference = play(samples, *c.as_if_lost, c.rate);
        ASSERT_EQ(repaired.out.size(), reference.out.size());
        // Sample by sample, exactly.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < reference.out.size(); ++i) differing += repaired.out[i] != reference.out[i];
        EXPECT_EQ(differing, 0u);
    } else {
        const Played clean = play(samples, {}, c.rate);
        const Played lossy = play(samples, c.lost, c.rate);
        const auto now = sim::measure_holes(clean.out, repaired.out);
        const auto before = sim::measure_holes(clean.out, lossy.out);
        EXPECT_GT(now.differing, 0u);
        EXPECT_LT(now.differing, before.differing);
        EXPECT_LE(now.largest_step, 1.02 * now.clean_largest_step);
    }
}

// Every lost block of a stream losing 5 % sent again right after the block that showed its hole.
RepairCase all_resent(const char* name, sim::Signal signal, std::uint32_t rate) {
    sim::Random random(7);
    RepairCase c{name, signal, {}, {}, std::set<std::size_t>{}, 0, 0, rate};
    for (std::size_t k = 30; k < stream_packets - 20; ++k)
        if (random.chance(0.05)) c.lost.insert(k);
    for (std::size_t k : c.lost) {
        std::size_t after = k + 1;
        while (c.lost.contains(after)) ++after;
        c.resends.push_back({k, 1, Repair::filled, after});
    }
    c.recovered = c.lost.size() * packet_frames;
    return c;
}

using S = std::set<std::size_t>;
INSTANTIATE_TEST_SUITE_P(
    Repair, Repairs,
    ::testing::Values(
        // A hole not yet read: the real audio goes in and the cross-fade after it is undone.
        RepairCase{"one block of music", music, {150}, {{150}}, S{}, 160, 0},
        RepairCase{"one block of music at 44.1 kHz", music, {150}, {{150}}, S{}, 160, 0, 44100},
        RepairCase{"one block of a tone at 44.1 kHz", tone, {150}, {{150}}, S{}, 160, 0, 44100},
        // A hole of several blocks, sent again one by one in either order, or as one.
        RepairCase{"three blocks in order", music, run_of(150, 3), {{150}, {151}, {152}}, S{}, 480, 0},
        RepairCase{"three blocks backwards", music, run_of(150, 3), {{152}, {151}, {150}}, S{}, 480, 0, 44100},
        RepairCase{"three blocks as one", music, run_of(150, 3), {{150, 3}}, S{}, 480, 0},
        // A piece that would leave concealment on both sides is refused; it can come again later.
        RepairCase{"the middle block first", music, run_of(150, 3),
                   {{151, 1, Repair::not_at_edge}, {150}, {151}, {152}}, S{}, 480, 0},
        // The middle block never comes: it stays concealed, cross-faded at both new edges.
        RepairCase{"the first and last of three", tone, run_of(150, 3), {{150}, {152}}, std::nullopt, 320, 160},
        RepairCase{"the first two of three", tone, run_of(150, 3), {{150}, {151}}, std::nullopt, 320, 160},
        // The same block twice: the second changes nothing.
        RepairCase{"a block twice", music, {150}, {{150}, {150, 1, Repair::duplicate}}, S{}, 160, 0},
        // Too late: the render has read the hole (about render 92 reaches block 150).
        RepairCase{"after the hole was read", music, {150}, {{150, 1, Repair::too_late, std::nullopt, 100}}, S{150}, 0, 160},
        // Real audio is never overwritten, in whole or in part.
        RepairCase{"audio that came", music, {150},
                   {{149, 1, Repair::not_a_hole}, {150, 2, Repair::not_a_hole}, {100, 1, Repair::not_a_hole}}, S{150}, 0, 160},
        // A later hole is concealed from the real audio put back, not from the earlier concealment.
        RepairCase{"a later hole", music, {150, 153}, {{150, 1, Repair::filled, 151}}, S{153}, 160, 160},
        all_resent("five percent of music", music, 48000),
        all_resent("five percent of music at 44.1 kHz", music, 44100)),
    [](const auto& param) { return testing::case_name(param.param.name); });

// The hole is offered as open with its deadline, and a repair is taken exactly as long as it changes
// nothing a render has read. Tried before every render on a copy of the engine, one frame a render
// near the deadline, each one taken gives the output of an engine that never lost the block; once
// refused, it stays refused.
TEST(Repair, IsTakenUntilTheRenderReadsTheHoleAndThenRefused) {
    for (const std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const auto samples = stream(music);
        // As play() feeds them: the priming render after ten blocks, then the rest of the stream.
        const auto fed = [&](Engine& e, bool lose) {
            for (std::size_t k = 0; k < stream_packets; ++k) {
                if (k != 150 || !lose) e.push(position_of(k), block_bytes(samples, k, 1), ms(static_cast<double>(k) * packet_ms));
                if (k + 1 == priming) {
                    std::vector<float> first(2 * static_cast<std::size_t>(std::ceil(
                                                     static_cast<double>(e.usable() - e.target()) * rate / 48000.0)));
                    e.render(first, rate);
                }
            }
        };
        Engine lossy, clean;
        fed(lossy, true);
        fed(clean, false);
        ASSERT_EQ(lossy.open_holes().count, 1u);
        EXPECT_EQ(lossy.open_holes().holes[0].position, position_of(150));
        EXPECT_EQ(lossy.open_holes().holes[0].frames, packet_frames);

        const auto payload = block_bytes(samples, 150, 1);
        std::size_t taken = 0, refused = 0;
        std::vector<float> a, b;
        while (refused < 20) {
            const auto open = lossy.open_holes();
            const std::int64_t deadline = open.count ? open.list()[0].deadline : -1;
            Engine copy = lossy;
            const Repair r = copy.repair(position_of(150), payload);
            if (r == Repair::filled) {
                ASSERT_EQ(refused, 0u);
                EXPECT_GE(deadline, 0);
                ++taken;
                Engine reference = clean;
                a.resize(2 * render_frames * 40);
                b.resize(a.size());
                copy.render(a, rate);
                reference.render(b, rate);
                ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << "taken at deadline " << deadline;
            } else {
                EXPECT_EQ(r, Repair::too_late);
                ++refused;
            }
            // Single frames once the hole is near, so that it is tried at every read position.
            a.resize(2 * (deadline >= 0 && deadline < 600 ? 1 : render_frames));
            b.resize(a.size());
            lossy.render(a, rate);
            clean.render(b, rate);
            if (!refused) {
                ASSERT_EQ(a, b);
            }
        }
        EXPECT_GT(taken, 300u);
        EXPECT_EQ(lossy.open_holes().count, 0u);  // read, it is no longer offered
    }
}

// With no repairs, or only repairs of holes there are not, the output is the same frame for frame.
TEST(Repair, OfHolesThatAreNotChangesNothing) {
    const auto samples = stream(music);
    const Played lossy = play(samples, {60, 61, 150, 200});
    std::vector<Resend> stray;
    for (std::size_t k : {10u, 59u, 62u, 149u, 151u, 290u}) stray.push_back({k, 1, Repair::not_a_hole, k + 1});
    stray.push_back({62, 1, Repair::not_a_hole, std::nullopt, 3});
    const Played with = play(samples, {60, 61, 150, 200}, 48000, stray);
    EXPECT_EQ(with.out, lossy.out);
    for (const Repair r : with.got) EXPECT_EQ(r, Repair::not_a_hole);
    EXPECT_EQ(with.stats.recovered_frames, 0u);
    EXPECT_EQ(with.stats.concealed_frames, lossy.stats.concealed_frames);
}

// The queue ran dry and a bridge played before the next block showed that four had been lost: the
// bridge stood in for the first frames of the hole as it played, and a block that reaches into them
// comes too late; the last two blocks can still come, cross-faded in from the bridge.
TEST(Repair, AfterABridgeTakesWhatHasNotPlayed) {
    Engine e;
    testing::Feeder feed(e);
    for (int i = 0; i < 4; ++i) feed.packet();
    std::vector<float> out(2 * 1024);
    e.render(out, 48000);
    for (int i = 0; i < 3; ++i) feed.packet();
    e.render(out, 48000);  // runs dry 864 frames in
    std::vector<float> more(2 * 64);
    e.render(more, 48000);
    ASSERT_TRUE(e.bridging());
    const std::uint32_t hole = feed.position();
    e.push(hole + 640, testing::constant(0.5f), feed.last_arrival() + testing::millis(5));
    ASSERT_FALSE(e.bridging());

    const auto open = e.open_holes();
    ASSERT_EQ(open.count, 1u);
    const std::uint32_t played = open.list()[0].position - hole;  // what the bridge played of the hole
    EXPECT_GT(played, 160u);
    EXPECT_LT(played, 320u);
    EXPECT_EQ(open.list()[0].frames, 640u - played);
    const std::uint64_t concealed = e.stats().concealed_frames;

    const auto block = testing::constant(0.3f);
    EXPECT_EQ(e.repair(hole, block), Repair::too_late);
    EXPECT_EQ(e.repair(hole + 160, block), Repair::too_late);
    EXPECT_EQ(e.repair(hole + 320, block), Repair::not_at_edge);  // concealment would stay on both sides
    EXPECT_EQ(e.repair(hole + 480, block), Repair::filled);
    EXPECT_EQ(e.repair(hole + 320, block), Repair::filled);
    EXPECT_EQ(e.repair(hole + 320, block), Repair::duplicate);
    EXPECT_EQ(e.stats().recovered_frames, 320u);
    ASSERT_EQ(e.open_holes().count, 1u);
    EXPECT_EQ(e.open_holes().holes[0].frames, 320u - played);

    // From the bridge's 0.25 into the real 0.3 over 2 ms, then the real audio as it came.
    const std::size_t at = e.queue_length() - 480;
    for (std::size_t i = 0; i < 96; ++i) {
        const float v = e.queued(at + i)[0];
        EXPECT_GE(v, 0.2499f);
        EXPECT_LE(v, 0.3f);
    }
    for (std::size_t i = 96; i < 320; ++i) EXPECT_EQ(e.queued(at + i)[0], 0.3f) << i;
    for (std::size_t i = 320; i < 480; ++i) EXPECT_EQ(e.queued(at + i)[0], 0.5f) << i;
    std::vector<float> rest(2 * 1024);
    e.render(rest, 48000);
    EXPECT_NE(std::find(rest.begin(), rest.end(), 0.3f), rest.end());
    // What stayed of the bridge in the hole is counted once played.
    EXPECT_EQ(e.open_holes().count, 0u);
    EXPECT_EQ(e.stats().concealed_frames, concealed + 320u - played);
}

// The block after a hole may be shorter than the cross-fade into it: until the fade is complete
// the hole waits, then takes its audio as any other.
TEST(Repair, WaitsForTheCrossFadeIntoTheAudioAfterTheHole) {
    const auto samples = stream(music);
    // Frames 0..23,999 in 160-frame blocks, then the hole's block, then 40, 40 and 80 frames.
    const auto feed = [&](Engine& e, bool lose, std::vector<Repair>* got) {
        double t = 0.0;
        const auto push = [&](std::size_t first, std::size_t frames) {
            e.push(static_cast<std::uint32_t>(first_position + first),
                   bytes_of(std::span(samples).subspan(2 * first, 2 * frames)), ms(t));
            t += static_cast<double>(frames) / 48.0;
        };
        for (std::size_t k = 0; k < 150; ++k) push(k * packet_frames, packet_frames);
        if (!lose) push(150 * packet_frames, packet_frames);
        else t += packet_ms;
        const auto payload = block_bytes(samples, 150, 1);
        push(151 * packet_frames, 40);
        if (got) got->push_back(e.repair(position_of(150), payload));
        push(151 * packet_frames + 40, 40);
        if (got) got->push_back(e.repair(position_of(150), payload));
        push(151 * packet_frames + 80, 80);
        if (got) got->push_back(e.repair(position_of(150), payload));
        for (std::size_t k = 152; k < 160; ++k) push(k * packet_frames, packet_frames);
    };
    Engine clean, repaired;
    feed(clean, false, nullptr);
    std::vector<Repair> got;
    feed(repaired, true, &got);
    EXPECT_EQ(got, (std::vector<Repair>{Repair::early, Repair::early, Repair::filled}));
    ASSERT_EQ(clean.queue_length(), repaired.queue_length());
    for (std::size_t i = 0; i < clean.queue_length(); ++i) ASSERT_EQ(clean.queued(i), repaired.queued(i)) << i;
}

}  // namespace
}  // namespace quillotone::engine
