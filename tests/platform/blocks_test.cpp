// Captured audio in wire-sized chunks, as a pure unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/blocks.hpp"

namespace quillotone::platform {
namespace {

struct Sink {
    std::vector<std::vector<float>> chunks;
    std::vector<unsigned> channels;
    std::vector<Instant> captured;
    Blocks::Deliver deliver() {
        return [this](const float* s, std::size_t n, unsigned ch, Instant at) {
            chunks.emplace_back(s, s + n);
            channels.push_back(ch);
            captured.push_back(at);
        };
    }
};

TEST(Blocks, ChunksAtMost320ValuesInOrder) {
    Sink sink;
    Blocks blocks(sink.deliver());
    std::vector<float> in(700);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    const Instant first = Instant(std::chrono::seconds(1000));
    blocks.capture(in.data(), in.size(), 48000, first);
    ASSERT_EQ(sink.chunks.size(), 3u);
    // Each chunk captured 160 frames (3.33 ms at 48 kHz) after the one before, to the nanosecond.
    EXPECT_EQ(sink.captured,
              (std::vector<Instant>{first, first + std::chrono::nanoseconds(3'333'333),
                                    first + std::chrono::nanoseconds(6'666'666)}));
    EXPECT_EQ(sink.chunks[0].size(), 320u);
    EXPECT_EQ(sink.chunks[1].size(), 320u);
    EXPECT_EQ(sink.chunks[2].size(), 60u);
    EXPECT_THAT(sink.channels, ::testing::Each(2u));
    std::vector<float> out;
    for (auto& c : sink.chunks) out.insert(out.end(), c.begin(), c.end());
    EXPECT_EQ(out, in);  // unchanged
}

TEST(Blocks, HolesBecomeSilenceAndHalfFramesAreDropped) {
    Sink sink;
    Blocks blocks(sink.deliver());
    blocks.capture(nullptr, 6, 48000, Instant{});
    std::vector<float> three = {0.25f, 0.5f, 0.75f};
    blocks.capture(three.data(), three.size(), 48000, Instant{});
    ASSERT_EQ(sink.chunks.size(), 2u);
    EXPECT_EQ(sink.chunks[0], std::vector<float>(6, 0.0f));
    EXPECT_EQ(sink.chunks[1], (std::vector<float>{0.25f, 0.5f}));
}

}  // namespace
}  // namespace quillotone::platform
