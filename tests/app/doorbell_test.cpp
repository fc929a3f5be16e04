// The headless run's doorbell: a stop wakes a waiter at once, whatever its timeout, and stays
// stopped; a ring wakes one wait and is then spent.
#include <gtest/gtest.h>

#include <future>

#include "app/headless.hpp"

namespace quillotone::app {
namespace {

using namespace std::chrono_literals;

TEST(Doorbell, AStopWakesAWaiterAtOnceAndARingOneWait) {
    Doorbell bell;
    bell.ring();
    bell.wait(1h);  // the ring wakes it
    auto waiter = std::async(std::launch::async, [&] { bell.wait(20s); });  // a broken stop fails, not hangs
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);  // the ring was spent
    bell.stop();
    EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(bell.stopped());
    bell.wait(1h);  // stopped stays stopped
}

}  // namespace
}  // namespace quillotone::app
