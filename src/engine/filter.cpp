#include "engine/filter.hpp"

#include <cmath>
#include <numbers>

namespace quillotone::engine {

namespace {

struct Table {
    alignas(64) float coefficients[filter_rows * filter_taps];

    Table() {
        for (std::size_t a = 0; a < filter_rows; ++a) {
            float* row = coefficients + a * filter_taps;
            for (std::size_t i = 0; i < filter_taps; ++i) {
                const double t = static_cast<double>(i) - static_cast<double>(filter_centre) -
                                 static_cast<double>(a) / static_cast<double>(filter_phases);
                const double x = std::numbers::pi * t;
                // Sinc under a Blackman window that spans the 48 taps (zero at x = ±24π).
                const double value = x == 0.0 ? 1.0
                                              : std::sin(x) / x *
                                                    (0.42 + 0.5 * std::cos(x / 24.0) + 0.08 * std::cos(x / 12.0));
                row[i] = static_cast<float>(value);
            }
            // Normalise in float, summing in tap order, so that every row passes DC unchanged.
            float sum = 0.0f;
            for (std::size_t i = 0; i < filter_taps; ++i) sum += row[i];
            for (std::size_t i = 0; i < filter_taps; ++i) row[i] /= sum;
        }
    }
};

}  // namespace

std::span<const float, filter_rows * filter_taps> filter() {
    static const Table table;
    return std::span<const float, filter_rows * filter_taps>(table.coefficients, filter_rows * filter_taps);
}

}  // namespace quillotone::engine
