/*
 * Checks the interpolation filter table on its own, then each kernel that applies it. The table
 * tests treat a row as kTaps weights over consecutive frames: the weights must sum to one, and
 * together they must rebuild a sine between two frames. The kernel test runs one random batch
 * through the scalar kernel and then through each supported kernel, so a wrong table would not
 * show there, only a differing sum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/filter.hpp"
#include "engine/interpolate.hpp"
#include "sim/random.hpp"

namespace quillotone::engine {
namespace {

TEST(Filter, EveryRowHasUnitGainAndRowZeroPicksTheCentreFrame) {
    const auto table = filter();
    for (std::size_t a = 0; a < kRows; ++a) {
        double sum = 0.0;
        // A sum of one keeps a constant signal at its level whichever row is picked, so stepping
        // through rows adds no ripple.
        for (std::size_t i = 0; i < kTaps; ++i) sum += table[a * kTaps + i];
        EXPECT_NEAR(sum, 1.0, 2e-6) << a;
    }
    EXPECT_EQ(table[kCentre], 1.0f);
    for (std::size_t i = 0; i < kTaps; ++i) {
        if (i == kCentre) continue;
        EXPECT_LT(std::fabs(table[i]), 1e-7f) << i;
    }
    // Row 512 is row 0 moved one frame on.
    EXPECT_EQ(table[kPhases * kTaps + kCentre + 1], 1.0f);
}

TEST(Filter, RowAInterpolatesTheSignalAtTwentyThreePlusAOver512FramesBehindTheFront) {
    const auto table = filter();
    const double w = 0.2;  // 1.5 kHz at 48 kHz
    std::vector<double> x(kTaps);
    for (std::size_t k = 0; k < kTaps; ++k) x[k] = std::sin(w * static_cast<double>(k) + 0.3);
    for (std::size_t a = 0; a < kRows; a += 17) {
        double y = 0.0;
        for (std::size_t k = 0; k < kTaps; ++k) y += x[k] * table[a * kTaps + k];
        // Row 272, for example, reads at 23 + 272/512 = 23.53125, where the sine is sin(0.2 *
        // 23.53125 + 0.3).
        const double at = static_cast<double>(kCentre) + static_cast<double>(a) / kPhases;
        EXPECT_NEAR(y, std::sin(w * at + 0.3), 2e-4) << a;
    }
}

// Every vector kernel computes the reference's sums up to float rounding, for every row and for
// windows that start anywhere in the arrays.
TEST(Kernels, AgreeWithTheScalarReference) {
    ASSERT_GE(supported_kernels().size(), 1u);
    EXPECT_STREQ(supported_kernels()[0].name, "scalar");

    sim::Random random(7);
    constexpr std::size_t kFrames = 1000;
    // The extra kTaps frames let a window start at kFrames and still end on the last element.
    std::vector<float> left(kFrames + kTaps), right(kFrames + kTaps);
    for (auto& v : left) v = static_cast<float>(random.uniform() * 8.0 - 4.0);
    for (auto& v : right) v = static_cast<float>(random.uniform() * 8.0 - 4.0);
    std::vector<std::uint32_t> starts;
    std::vector<std::uint16_t> rows;
    for (std::uint32_t i = 0; i < 3 * kRows; ++i) {
        // Every third window takes that last start, where reading beyond kTaps frames would leave
        // the array.
        starts.push_back(i % 3 == 0 ? kFrames : static_cast<std::uint32_t>(random.next() % (kFrames + 1)));
        rows.push_back(static_cast<std::uint16_t>(i % kRows));
    }
    // The batch takes raw pointers, so it is built once the vectors have stopped growing.
    const Batch batch{left.data(), right.data(), starts.data(), rows.data(), starts.size()};
    const float* table = filter().data();
    std::vector<float> want(2 * starts.size());
    scalar_kernel().interpolate(batch, table, want.data());

    for (const Kernel& kernel : supported_kernels()) {
        // Filled with -1 so that an output a kernel skips does not pass for a computed zero.
        std::vector<float> got(want.size(), -1.0f);
        kernel.interpolate(batch, table, got.data());
        for (std::size_t j = 0; j < starts.size(); ++j) {
            for (std::size_t ch = 0; ch < 2; ++ch) {
                const float* x = (ch == 0 ? left.data() : right.data()) + starts[j];
                double magnitude = 0.0;  // bound on the rounding of any summation order
                for (std::size_t k = 0; k < kTaps; ++k) magnitude += std::fabs(x[k] * table[rows[j] * kTaps + k]);
                // The tolerance scales with the window's summed absolute products, since terms
                // that cancel leave a small result with the rounding of large ones.
                EXPECT_NEAR(got[2 * j + ch], want[2 * j + ch], magnitude * kTaps * 0x1p-24)
                    << kernel.name << " frame " << j << " channel " << ch;
            }
        }
    }
}

}  // namespace
}  // namespace quillotone::engine
