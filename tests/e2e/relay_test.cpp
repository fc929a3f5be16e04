// The relay's loss in runs: over many datagrams it loses as many as asked, in runs as long as asked
// on average; with no runs asked for, losses fall independently.
#include <gtest/gtest.h>

#include <random>

#include "relay.hpp"

namespace quillotone::testing {
namespace {

struct Runs {
    double loss = 0, mean_run = 0;
};
Runs runs(const Impairment& i, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    constexpr long datagrams = 2'000'000;
    bool bad = false, before = false;
    long lost = 0, started = 0;
    for (long n = 0; n < datagrams; ++n) {
        const bool l = Relay::lose(i, bad, draw(random));
        lost += l;
        started += l && !before;
        before = l;
    }
    return {double(lost) / datagrams, double(lost) / double(started)};
}

TEST(RelayLoss, RunsHoldTheLossAskedForAndLastAsLongAsAsked) {
    for (double burst : {3.0, 8.0}) {
        const auto r = runs({.loss = 0.05, .burst = burst}, 11);
        EXPECT_NEAR(r.loss, 0.05, 0.002) << "runs of " << burst;
        EXPECT_NEAR(r.mean_run, burst, burst * 0.03);
    }
    // Independent losses: a run goes on with the loss's own chance.
    const auto r = runs({.loss = 0.05}, 11);
    EXPECT_NEAR(r.loss, 0.05, 0.002);
    EXPECT_NEAR(r.mean_run, 1 / 0.95, 0.01);
}

}  // namespace
}  // namespace quillotone::testing
