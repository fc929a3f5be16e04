// Counts heap allocations made while packets are pushed and frames rendered: the audio thread must
// never allocate. This file replaces the global operator new for its own test binary only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/engine.hpp"
#include "feed.hpp"

// The replacements pair malloc with free; GCC cannot see that through the inlined operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quillotone::engine {
namespace {

using testing::constant;
using testing::ms;

TEST(EngineAllocation, PushAndRenderAllocateNothingThroughEveryPath) {
    Engine e;
    const auto packet = constant(0.5f);
    const auto loud = constant(4.0f);
    std::vector<float> out(2 * 1024);
    std::uint32_t position = 0;
    double t = 0.0;

    counting = true;
    for (int i = 0; i < 20000; ++i) {
        t += testing::packet_ms;
        if (i % 997 == 500) t += 100.0;          // a network gap: recorded, raises the target
        if (i % 1499 == 700) position += 480;    // lost packets: silence inserted
        if (i % 5003 == 4000) position += 90000; // the sender restarted
        e.push(position, i % 50 == 0 ? loud : packet, ms(t));
        if (i % 300 == 7) e.push(position, packet, ms(t));  // a duplicate
        position += 160;
        if (i % 2 == 1) e.render(std::span(out).first(2 * 294), 44100);
        if (i % 4001 == 3000) e.render(out, 44100);  // an underrun
        if (i == 10000) e.set_volume(150);
    }
    counting = false;

    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_GT(e.stats().underruns, 0u);
    EXPECT_GT(e.stats().streams, 1u);
    EXPECT_GT(e.stats().lost_frames, 0);

    // What the receive loop does under the lock for its statistics line: a copy, nothing more.
    counting = true;
    const Engine::Stats taken = e.take_stats();
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_GT(taken.packets, 0u);
}

TEST(EngineAllocation, RepairsAllocateNothing) {
    Engine e;
    const auto packet = constant(0.5f);
    const auto real = constant(0.25f);
    std::vector<float> out(2 * 294);
    std::uint32_t position = 0;
    double t = 0.0;
    std::size_t filled = 0;

    counting = true;
    for (int i = 0; i < 5000; ++i) {
        t += testing::packet_ms;
        e.push(position, packet, ms(t));
        if (i % 20 == 10) {
            position += 320;  // two blocks lost: the second comes back, then the first (too late or not), twice
            e.push(position, packet, ms(t));
            filled += e.repair(position - 160, real) == Engine::Repair::filled;
            filled += e.repair(position - 320, real) == Engine::Repair::filled;
            (void)e.repair(position - 320, real);
            (void)e.open_holes();
        }
        position += 160;
        if (i % 2 == 1) e.render(out, 44100);
    }
    counting = false;

    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_GT(filled, 200u);
    EXPECT_GT(e.stats().recovered_frames, 0u);
}

// On a schedule: starts, steering, bridges resumed on schedule, skips, a jump that starts play
// again, the slack of every packet, and the schedule's small corrections.
TEST(EngineAllocation, PlayOnAScheduleAllocatesNothing) {
    Engine e;
    const auto packet = constant(0.5f);
    std::vector<float> out(2 * 294);
    std::uint32_t position = 0;
    double t = 0.0, rendered = 0.0;
    Schedule schedule{0, ms(30.0), 1e9 / 48000.0};
    e.set_schedule(schedule);

    counting = true;
    for (int i = 0; i < 20000; ++i) {
        t += testing::packet_ms;
        if (i % 997 == 500) t += 30.0;          // late: the queue runs dry, a bridge plays
        if (i % 1499 == 700) position += 480;   // lost packets
        e.push(position, packet, ms(t));
        position += 160;
        while (rendered + 294 / 44.1 <= t) {
            e.render(out, 44100, ms(rendered + 294 / 44.1));
            rendered += 294 / 44.1;
        }
        if (i % 200 == 0) {
            schedule.due += std::chrono::microseconds(i % 4000 == 0 ? 30000 : 50);
            e.set_schedule(schedule);
        }
        (void)e.slack_ms();
        (void)e.error_ms();
    }
    counting = false;

    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_GT(e.stats().underruns, 0u);
    EXPECT_TRUE(e.slack_ms());
}

}  // namespace
}  // namespace quillotone::engine
