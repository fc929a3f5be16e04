#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "engine/frame_queue.hpp"
#include "sim/random.hpp"

namespace quillotone::engine {
namespace {

// Random appends and pops against a deque, through many wrap-arounds and two growths: every
// 48-frame window read from a slot must be the queue's frames in order, mirror included.
TEST(FrameQueue, WindowsFromAnySlotAreTheQueuedFramesInOrder) {
    FrameQueue q(256);
    std::deque<std::pair<float, float>> model;
    sim::Random random(3);
    float next = 1.0f;
    for (int round = 0; round < 4000; ++round) {
        // Mostly balanced traffic; two bursts push past the capacity and make the rings grow.
        const std::size_t add = round == 1500 || round == 3000 ? 700 : random.next() % 120;
        if (round % 7 == 0) {
            q.push_silence(add);
            for (std::size_t i = 0; i < add; ++i) model.emplace_back(0.0f, 0.0f);
        } else {
            q.append(add, [&](std::size_t i, float& l, float& r) {
                l = next + static_cast<float>(i);
                r = -l;
            });
            for (std::size_t i = 0; i < add; ++i) model.emplace_back(next + static_cast<float>(i), -(next + static_cast<float>(i)));
            next += static_cast<float>(add);
            if (next > 1e6f) next = 1.0f;
        }
        const std::size_t remove = random.next() % 130;
        q.pop(remove);
        for (std::size_t i = 0; i < remove && !model.empty(); ++i) model.pop_front();

        ASSERT_EQ(q.size(), model.size());
        if (model.size() < FrameQueue::window_frames) continue;
        const std::size_t offset = random.next() % (model.size() - FrameQueue::window_frames + 1);
        const std::uint32_t slot = q.slot(offset);
        for (std::size_t k = 0; k < FrameQueue::window_frames; ++k) {
            ASSERT_EQ(q.left()[slot + k], model[offset + k].first) << round << " " << k;
            ASSERT_EQ(q.right()[slot + k], model[offset + k].second) << round << " " << k;
        }
    }
    EXPECT_GE(q.capacity(), 1024u);
}

}  // namespace
}  // namespace quillotone::engine
