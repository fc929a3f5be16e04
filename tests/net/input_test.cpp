#include "net/input.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/udp.hpp"

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;

// Everything waiting in the queue, in order.
std::vector<Block> drain(BlockReceiver& blocks) {
    std::vector<Block> out;
    Block b;
    while (blocks.wait(b, 0us) == BlockReceiver::Wait::block) out.push_back(b);
    return out;
}

// `frames` stereo frames whose left sample is (from + index) × scale and right its negation.
std::vector<float> ramp(std::size_t frames, float from = 0, float scale = 1) {
    std::vector<float> s;
    for (std::size_t i = 0; i < frames; ++i) {
        s.push_back((from + static_cast<float>(i)) * scale);
        s.push_back(-(from + static_cast<float>(i)) * scale);
    }
    return s;
}

TEST(Input, CutsACallbackIntoFullBlocksAndOneShortOne) {
    auto [input, blocks] = Input::create();
    const auto samples = ramp(1000);
    input.capture(samples.data(), samples.size(), 2);

    const auto got = drain(blocks);
    ASSERT_EQ(got.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].position, 160 * i);
        EXPECT_EQ(got[i].len, 320u);
    }
    EXPECT_EQ(got[6].position, 960u);
    EXPECT_EQ(got[6].len, 80u);
    // At the wire rate every input frame comes out unchanged.
    for (const Block& b : got)
        for (std::size_t k = 0; k < b.len; ++k) ASSERT_EQ(b.samples[k], samples[2 * b.position + k]);
}

TEST(Input, ConsecutiveCallbacksContinueThePositions) {
    auto [input, blocks] = Input::create();
    const auto samples = ramp(100);
    input.capture(samples.data(), samples.size(), 2);
    input.capture(samples.data(), samples.size(), 2);
    const auto got = drain(blocks);
    ASSERT_EQ(got.size(), 2u);  // one short block per callback: nothing is held back
    EXPECT_EQ(got[0].position, 0u);
    EXPECT_EQ(got[1].position, 100u);
}

TEST(Input, MonoGoesToBothSidesAndExtraChannelsAreIgnored) {
    auto [input, blocks] = Input::create();
    const std::vector<float> mono{0.1f, 0.2f, 0.3f};
    input.capture(mono.data(), mono.size(), 1);
    const std::vector<float> three{0.1f, 0.2f, 9.0f, 0.3f, 0.4f, 9.0f};
    input.capture(three.data(), three.size(), 3);

    const auto got = drain(blocks);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::vector<float>(got[0].valid().begin(), got[0].valid().end()),
              (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}));
    EXPECT_EQ(std::vector<float>(got[1].valid().begin(), got[1].valid().end()),
              (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST(Input, ConvertsRatesByLinearInterpolation) {
    struct Case {
        std::uint32_t rate;
        std::size_t in_frames, out_frames;
    } cases[] = {
        {44100, 44100, 48000},
        {8000, 800, 4800},
        {96000, 9600, 4800},
        {48000, 480, 480},
    };
    for (auto c : cases) {
        auto [input, blocks] = Input::create();
        input.set_source_rate(c.rate);
        std::vector<float> all;
        constexpr float scale = 1.0f / 1024;  // keeps float rounding far below one step
        const auto samples = ramp(c.in_frames, 0, scale);
        // Small callbacks so the queue never fills.
        for (std::size_t f = 0; f < c.in_frames; f += 100) {
            const std::size_t n = std::min<std::size_t>(100, c.in_frames - f);
            input.capture(samples.data() + 2 * f, 2 * n, 2);
            for (const Block& b : drain(blocks)) all.insert(all.end(), b.valid().begin(), b.valid().end());
        }
        ASSERT_EQ(all.size(), 2 * c.out_frames) << c.rate;
        // A ramp stays a ramp: each output frame lies one wire period (rate / 48,000 input
        // frames) after the previous one. The outputs of the very first input frame have no
        // earlier frame to lean on and repeat it, so the check starts after them.
        const float step = scale * static_cast<float>(c.rate) / static_cast<float>(wire_rate);
        for (std::size_t k = 2 * 8; k + 1 < all.size(); k += 2) {
            ASSERT_NEAR(all[k] - all[k - 2], step, 2e-5f) << c.rate << " frame " << k / 2;
            ASSERT_EQ(all[k + 1], -all[k]) << c.rate;
        }
    }
}

TEST(Input, FirstFrameIsExactAtOrBelowTheWireRate) {
    for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u}) {
        auto [input, blocks] = Input::create();
        input.set_source_rate(rate);
        const std::vector<float> s{0.7f, -0.3f, 0.1f, 0.2f};
        input.capture(s.data(), s.size(), 2);
        const auto got = drain(blocks);
        ASSERT_FALSE(got.empty()) << rate;
        EXPECT_EQ(got[0].samples[0], 0.7f) << rate;
        EXPECT_EQ(got[0].samples[1], -0.3f) << rate;
    }
}

TEST(Input, AFullQueueLosesBlocksButPositionsMoveOn) {
    auto [input, blocks] = Input::create();
    const auto samples = ramp(160);
    for (int i = 0; i < 30; ++i) input.capture(samples.data(), samples.size(), 2);  // 30 blocks, room for 24
    EXPECT_EQ(blocks.size(), block_queue_capacity);
    auto got = drain(blocks);
    ASSERT_EQ(got.size(), block_queue_capacity);
    EXPECT_EQ(got.back().position, 23u * 160);

    input.capture(samples.data(), samples.size(), 2);
    got = drain(blocks);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].position, 30u * 160);  // six blocks lost: the receiver sees the gap
}

TEST(Input, FewerSamplesThanChannelsChangeNothing) {
    auto [input, blocks] = Input::create();
    input.set_source_rate(44100);
    const std::vector<float> one{5.0f};
    input.capture(one.data(), 1, 2);
    input.capture(one.data(), 0, 1);
    EXPECT_EQ(blocks.size(), 0u);

    // The state is untouched: the next sound comes out as from a fresh adapter.
    auto [fresh, fresh_blocks] = Input::create();
    fresh.set_source_rate(44100);
    const auto samples = ramp(50, 1.0f);
    input.capture(samples.data(), samples.size(), 2);
    fresh.capture(samples.data(), samples.size(), 2);
    const auto a = drain(blocks), b = drain(fresh_blocks);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].position, 0u);
    EXPECT_EQ(a[0].len, b[0].len);
    EXPECT_EQ(a[0].samples, b[0].samples);
}

TEST(Input, DroppingTheInputClosesTheQueueAfterWhatItHeld) {
    auto [input, blocks] = Input::create();
    Block b;
    EXPECT_EQ(blocks.wait(b, 1ms), BlockReceiver::Wait::timeout);
    const auto samples = ramp(10);
    input.capture(samples.data(), samples.size(), 2);
    {
        Input gone = std::move(input);
    }
    EXPECT_EQ(blocks.wait(b, 1ms), BlockReceiver::Wait::block);
    EXPECT_EQ(b.len, 20u);
    EXPECT_EQ(blocks.wait(b, 1ms), BlockReceiver::Wait::closed);
}

// The sender waits for a block and for its socket at once: a datagram wakes it without a block, a
// block queued from another thread wakes it while the socket is quiet, and a block comes first when
// both wait. Closing still ends the queue.
TEST(Input, AWaitBesideASocketIsWokenByEither) {
    auto [input, blocks] = Input::create();
    auto socket = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(socket);
    auto peer = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(peer);
    const auto to = socket->local_endpoint();
    ASSERT_TRUE(to);
    Block b;
    EXPECT_EQ(blocks.wait(b, 2ms, socket->fd()), BlockReceiver::Wait::timeout);

    const std::uint8_t byte = 1;
    ASSERT_TRUE(peer->send_to(std::span(&byte, 1), *to));
    EXPECT_EQ(blocks.wait(b, 5s, socket->fd()), BlockReceiver::Wait::readable);

    const auto samples = ramp(10);
    input.capture(samples.data(), samples.size(), 2);
    EXPECT_EQ(blocks.wait(b, 5s, socket->fd()), BlockReceiver::Wait::block);  // the datagram still waits
    std::array<std::uint8_t, 8> buffer;
    ASSERT_EQ(socket->receive(buffer).outcome, UdpSocket::Outcome::datagram);

    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        input.capture(samples.data(), samples.size(), 2);
    });
    EXPECT_EQ(blocks.wait(b, 5s, socket->fd()), BlockReceiver::Wait::block);
    later.join();
    {
        Input gone = std::move(input);
    }
    EXPECT_EQ(blocks.wait(b, 5s, socket->fd()), BlockReceiver::Wait::closed);
}

TEST(Input, SourceRateHasAFloor) {
    auto [input, blocks] = Input::create();
    input.set_source_rate(0);  // would otherwise never leave the conversion loop
    EXPECT_EQ(input.source_rate(), 8000u);
}

}  // namespace
}  // namespace quillotone::net
