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
    for (std::size_t a = 0; a < filter_rows; ++a) {
        double sum = 0.0;
        for (std::size_t i = 0; i < filter_taps; ++i) sum += table[a * filter_taps + i];
        EXPECT_NEAR(sum, 1.0, 2e-6) << a;
    }
    EXPECT_EQ(table[filter_centre], 1.0f);
    for (std::size_t i = 0; i < filter_taps; ++i) {
        if (i == filter_centre) continue;
        EXPECT_LT(std::fabs(table[i]), 1e-7f) << i;
    }
    // Row 512 is row 0 moved one frame on.
    EXPECT_EQ(table[filter_phases * filter_taps + filter_centre + 1], 1.0f);
}

TEST(Filter, RowAInterpolatesTheSignalAtTwentyThreePlusAOver512FramesBehindTheFront) {
    const auto table = filter();
    const double w = 0.2;  // 1.5 kHz at 48 kHz
    std::vector<double> x(filter_taps);
    for (std::size_t k = 0; k < filter_taps; ++k) x[k] = std::sin(w * static_cast<double>(k) + 0.3);
    for (std::size_t a = 0; a < filter_rows; a += 17) {
        double y = 0.0;
        for (std::size_t k = 0; k < filter_taps; ++k) y += x[k] * table[a * filter_taps + k];
        const double at = static_cast<double>(filter_centre) + static_cast<double>(a) / filter_phases;
        EXPECT_NEAR(y, std::sin(w * at + 0.3), 2e-4) << a;
    }
}

// Every vector kernel computes the reference's sums up to float rounding, for every row and for
// windows that start anywhere in the arrays.
TEST(Kernels, AgreeWithTheScalarReference) {
    ASSERT_GE(supported_kernels().size(), 1u);
    EXPECT_STREQ(supported_kernels()[0].name, "scalar");

    sim::Random random(7);
    constexpr std::size_t frames = 1000;
    std::vector<float> left(frames + filter_taps), right(frames + filter_taps);
    for (auto& v : left) v = static_cast<float>(random.uniform() * 8.0 - 4.0);
    for (auto& v : right) v = static_cast<float>(random.uniform() * 8.0 - 4.0);
    std::vector<std::uint32_t> starts;
    std::vector<std::uint16_t> rows;
    for (std::uint32_t i = 0; i < 3 * filter_rows; ++i) {
        starts.push_back(i % 3 == 0 ? frames : static_cast<std::uint32_t>(random.next() % (frames + 1)));
        rows.push_back(static_cast<std::uint16_t>(i % filter_rows));
    }
    const Batch batch{left.data(), right.data(), starts.data(), rows.data(), starts.size()};
    const float* table = filter().data();
    std::vector<float> want(2 * starts.size());
    scalar_kernel().interpolate(batch, table, want.data());

    for (const Kernel& kernel : supported_kernels()) {
        std::vector<float> got(want.size(), -1.0f);
        kernel.interpolate(batch, table, got.data());
        for (std::size_t j = 0; j < starts.size(); ++j) {
            for (std::size_t ch = 0; ch < 2; ++ch) {
                const float* x = (ch == 0 ? left.data() : right.data()) + starts[j];
                double magnitude = 0.0;  // bound on the rounding of any summation order
                for (std::size_t k = 0; k < filter_taps; ++k)
                    magnitude += std::fabs(x[k] * table[rows[j] * filter_taps + k]);
                EXPECT_NEAR(got[2 * j + ch], want[2 * j + ch], magnitude * filter_taps * 0x1p-24)
                    << kernel.name << " frame " << j << " channel " << ch;
            }
        }
    }
}

}  // namespace
}  // namespace quillotone::engine
