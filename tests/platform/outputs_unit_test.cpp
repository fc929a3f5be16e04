// The pure parts of playback: duplicate names numbered, device frames filled from stereo.
#include <gtest/gtest.h>

#include <vector>

#include "platform/fill.hpp"
#include "platform/platform.hpp"

namespace quillotone::platform {
namespace {

TEST(NameOutputs, NumbersSharedNamesInListOrder) {
    struct Case {
        std::vector<std::string> in, out;
    } cases[] = {
        // the first of a shared name gets 1, the next 2; unique names stay; order stays
        {{"Speakers", "Headphones", "Speakers"}, {"Speakers (1)", "Headphones", "Speakers (2)"}},
        // counted on the names as listed: an existing "Speakers (1)" is just another name
        {{"Speakers (1)", "Speakers", "Speakers"}, {"Speakers (1)", "Speakers (1)", "Speakers (2)"}},
        // exact comparison: case and spaces matter
        {{"speakers", "Speakers", "Speakers "}, {"speakers", "Speakers", "Speakers "}},
        {{"", ""}, {" (1)", " (2)"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Output> list;
        for (std::size_t i = 0; i < c.in.size(); ++i) list.push_back({"pulse:" + std::to_string(i), c.in[i]});
        auto named = name_outputs(list);
        ASSERT_EQ(named.size(), c.out.size());
        for (std::size_t i = 0; i < named.size(); ++i) {
            EXPECT_EQ(named[i].id, list[i].id);
            EXPECT_EQ(named[i].name, c.out[i]);
        }
    }
}

TEST(Fill, MapsStereoOntoAnyChannelCount) {
    // The engine's frame i is (i + 0.25, -(i + 0.25)).
    auto render = [](std::span<float> stereo, std::size_t) {
        for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
            stereo[2 * i] = static_cast<float>(i) + 0.25f;
            stereo[2 * i + 1] = -stereo[2 * i];
        }
    };
    struct Case {
        unsigned channels;
        std::vector<float> expected;  // three frames
    } cases[] = {
        {1, {0.25f, 1.25f, 2.25f}},                          // mono: left only
        {2, {0.25f, -0.25f, 1.25f, -1.25f, 2.25f, -2.25f}},  // stereo as is
        {6, {0.25f, -0.25f, 0, 0, 0, 0, 1.25f, -1.25f, 0, 0, 0, 0, 2.25f, -2.25f, 0, 0, 0, 0}},  // 3..6 silent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        std::vector<float> scratch(64, 9.0f);
        std::vector<float> out(3 * c.channels, 7.0f);
        fill(out.data(), 3, c.channels, scratch, render);
        EXPECT_EQ(out, c.expected);
    }
}

// Each piece is told the frames before it, so that what the output holds ahead of it adds up.
TEST(Fill, RendersRequestsLargerThanTheScratchBufferInPieces) {
    std::vector<std::size_t> pieces, before;
    int next = 0;
    auto render = [&](std::span<float> stereo, std::size_t frames_before) {
        pieces.push_back(stereo.size());
        before.push_back(frames_before);
        for (auto& v : stereo) v = static_cast<float>(next++);
    };
    std::vector<float> scratch(8);  // 4 stereo frames
    std::vector<float> out(10 * 2);
    fill(out.data(), 10, 2, scratch, render);
    EXPECT_EQ(pieces, (std::vector<std::size_t>{8, 8, 4}));
    EXPECT_EQ(before, (std::vector<std::size_t>{0, 4, 8}));
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<float>(i));
}

}  // namespace
}  // namespace quillotone::platform
