// The real-time paths must not allocate: count every operator new while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "net/clock_sync.hpp"
#include "net/extension.hpp"
#include "net/input.hpp"
#include "net/key.hpp"
#include "net/packets.hpp"
#include "net/receiver_dispatch.hpp"
#include "net/timeline.hpp"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// These replace the library's allocation functions, so malloc/free pair up by construction; GCC
// cannot see that across its inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;

// Counts allocations made while it is alive.
struct Counting {
    Counting() {
        allocations = 0;
        counting = true;
    }
    ~Counting() { counting = false; }
    long count() const { return allocations.load(); }
};

TEST(NoAllocation, ClockFilterAndTimeline) {
    ClockSync sync;
    Timeline timeline;
    Counting c;
    for (std::int64_t t = 0; t < 60'000'000'000; t += 125'000'000) {
        sync.add({t, t + 7'000'000, t + 7'100'000, t + 2'000'000});
        timeline.add(static_cast<std::uint32_t>(t / 20'833), t);
    }
    EXPECT_EQ(c.count(), 0);
}

TEST(NoAllocation, CaptureOfferingAndQueueOverflow) {
    auto [input, blocks] = Input::create();
    std::vector<float> samples(2 * 1024, 0.25f);
    Block b;
    for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
        input.set_source_rate(rate);
        Counting c;
        for (int i = 0; i < 40; ++i) input.capture(samples.data(), samples.size(), 2);  // overflows the queue
        while (blocks.wait(b, 0us) == BlockReceiver::Wait::block) {
        }
        input.capture(samples.data(), samples.size(), 1);
        EXPECT_EQ(c.count(), 0) << rate;
    }
}

TEST(NoAllocation, SealingAndOpeningAudio) {
    const CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    const RunId run_id{1};
    const StreamId stream{2};
    Block block;
    block.len = block_capacity;
    std::array<std::uint8_t, 1400> buffer;
    Counting c;
    for (std::uint64_t counter = 0; counter < 100; ++counter) {
        const std::size_t n = seal_audio(key, run_id, stream, counter, block, buffer);
        auto opened = open_stream(key, run_id, std::span(buffer).first(n));
        ASSERT_TRUE(opened);
        ASSERT_TRUE(parse_audio(opened->plaintext));
    }
    EXPECT_EQ(c.count(), 0);
}

TEST(NoAllocation, BuildingSealingOpeningAndReadingExtensionFrames) {
    const CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    const RunId run_id{1};
    const StreamId stream{2};
    const Nonce offer = stream_nonce(stream, 0);
    std::array<float, block_capacity> samples{};
    const std::array<RepairEntry, 2> entries{{{0, 160}, {320, 1}}};
    std::array<std::uint8_t, 1400> buffer;
    BoundBuffer scratch;
    auto plain = std::span(buffer).subspan(nonce_size);
    Counting c;
    for (std::uint64_t counter = 0; counter < 50; ++counter) {
        std::size_t n = seal_to_receiver(key, run_id, stream, counter, buffer, write_repair(7, samples, plain));
        auto opened = open_stream(key, run_id, std::span(buffer).first(n));
        ASSERT_TRUE(opened && parse_extension(opened->plaintext));
        n = seal_to_sender(key, offer, buffer, write_repair_request(entries, plain));
        auto back = open_from_receiver(key, offer, std::span(buffer).first(n), scratch);
        ASSERT_TRUE(back && parse_extension(*back));
    }
    EXPECT_EQ(c.count(), 0);
}

// The receive loop's decisions for audio of the stream already playing, for the junk a stranger
// sends and for hellos and probes from any number of sources, answered or over their limit, take no
// memory: only a new stream's first packet does.
TEST(NoAllocation, ReceiverDispatchOfAKnownStream) {
    const std::string text = "00112233445566778899aabbccddeeff";
    const CipherKey key = *net::key(text);
    const StreamId stream{4};
    const Instant t0 = Instant{} + 100s;
    auto receiver = Receiver::create(Source::key(text), RunIds{}, t0);
    ASSERT_TRUE(receiver);
    const Endpoint from{IpAddress::v4(10, 0, 0, 2), 40000};
    const RunId run_id = receiver->run_id(from);
    Block block;
    block.len = block_capacity;
    std::array<std::uint8_t, 2048> buffer;
    std::size_t n = seal_audio(key, run_id, stream, 0, block, buffer);
    ASSERT_TRUE(receiver->dispatch(std::span(buffer).first(n), from, t0).audio);  // a new stream
    Hello pairing_hello = Hello::pairing();
    std::array<std::uint8_t, hello_pairing_size> hello;
    std::copy(pairing_hello.bytes().begin(), pairing_hello.bytes().end(), hello.begin());
    std::array<std::uint8_t, 11> probe;
    std::copy(pairing_probe.begin(), pairing_probe.end(), probe.begin());
    ASSERT_FALSE(receiver->dispatch(hello, from, t0).reply.empty());
    Counting c;
    for (std::uint64_t counter = 1; counter < 100; ++counter) {
        n = seal_audio(key, run_id, stream, counter, block, buffer);
        auto out = receiver->dispatch(std::span(buffer).first(n), from, t0 + counter * 3ms);
        ASSERT_TRUE(out.audio);
        buffer.fill(0x5a);  // junk of the same length fails to open
        EXPECT_FALSE(receiver->dispatch(std::span(buffer).first(n), from, t0 + counter * 3ms).audio);
        for (int i = 0; i < 20; ++i) {
            const Endpoint asker{IpAddress::v4(10, 1, static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(i)), 40000};
            (void)receiver->dispatch(hello, asker, t0 + counter * 3ms);
            (void)receiver->dispatch(probe, asker, t0 + counter * 3ms);
            (void)receiver->dispatch(hello, from, t0 + counter * 3ms);  // soon over its limit
        }
    }
    EXPECT_EQ(c.count(), 0);
}

}  // namespace
}  // namespace quillotone::net
