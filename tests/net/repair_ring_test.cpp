// The sender's kept blocks: what a repair entry finds in them, across blocks, the wrap of positions
// and the blocks no longer kept; and the allowance that caps repairs.
#include "net/repair_ring.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;

Block block(std::uint32_t position, std::size_t frames) {
    Block b;
    b.position = position;
    b.len = frames * 2;
    // Each sample says which frame it belongs to.
    for (std::size_t i = 0; i < b.len; ++i) b.samples[i] = static_cast<float>(position + i / 2);
    return b;
}

struct Piece {
    std::uint32_t position;
    std::size_t frames;
    bool operator==(const Piece&) const = default;
};

std::vector<Piece> find(const RepairRing& ring, RepairEntry e) {
    std::vector<Piece> out;
    ring.find(e, [&](std::uint32_t position, std::span<const float> samples) {
        for (std::size_t i = 0; i < samples.size(); ++i)
            EXPECT_EQ(samples[i], static_cast<float>(position + i / 2)) << "frame " << position + i / 2;
        out.push_back({position, samples.size() / 2});
    });
    return out;
}

TEST(RepairRing, FindsTheKeptPiecesOfAnEntry) {
    // Blocks of 160 and a short one, positions crossing 2^32.
    const std::uint32_t start = 0xffffff00u;
    RepairRing ring;
    EXPECT_EQ(ring.history_frames(), 0u);
    std::uint32_t p = start;
    for (std::size_t frames : {160, 160, 37, 160}) {
        ring.keep(block(p, frames));
        p += static_cast<std::uint32_t>(frames);
    }
    EXPECT_EQ(ring.history_frames(), 517u);

    struct Case {
        const char* what;
        RepairEntry entry;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {"one whole block", {start, 160}, {{start, 160}}},
        {"inside one block", {start + 10, 20}, {{start + 10, 20}}},
        {"across the wrap and three blocks", {start + 100, 160}, {{start + 100, 60}, {start + 160, 100}}},
        {"the short block and what follows", {start + 320, 100}, {{start + 320, 37}, {start + 357, 63}}},
        {"partly after the newest", {start + 500, 100}, {{start + 500, 17}}},
        {"before the oldest", {start - 200, 160}, {}},
        {"reaching into the oldest", {start - 60, 100}, {{start, 40}}},
    };
    for (const auto& c : cases) EXPECT_EQ(find(ring, c.entry), c.pieces) << c.what;
}

TEST(RepairRing, KeepsOnlyTheNewest32Blocks) {
    RepairRing ring;
    for (std::uint32_t i = 0; i < 40; ++i) ring.keep(block(i * 160, 160));
    EXPECT_EQ(ring.history_frames(), 32u * 160);
    EXPECT_TRUE(find(ring, {7 * 160, 160}).empty());
    EXPECT_EQ(find(ring, {8 * 160, 160}), (std::vector<Piece>{{8 * 160, 160}}));
    ring.clear();
    EXPECT_TRUE(find(ring, {39 * 160, 160}).empty());
}

// Repairs take frames from an allowance of a twelfth of the stream, a whole request at once.
TEST(RepairRing, TheAllowanceCapsRepairsInFrames) {
    RepairAllowance allowance;
    const Instant t0 = Instant{} + 100s;
    int frames = 0;
    for (int i = 0; i < 20; ++i)
        if (allowance.allow(t0, 160)) frames += 160;
    EXPECT_EQ(frames, 1280);
    EXPECT_FALSE(allowance.allow(t0, 1));
    // A second later: 4,000 frames more, no more.
    frames = 0;
    for (int ms = 1; ms <= 1000; ++ms)
        while (allowance.allow(t0 + std::chrono::milliseconds(ms), 160)) frames += 160;
    EXPECT_NEAR(frames, 4000, 160);
}

}  // namespace
}  // namespace quillotone::net
