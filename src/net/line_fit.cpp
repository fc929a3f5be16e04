#include "net/line_fit.hpp"

namespace quillotone::net {

Line fit_line(std::span<const LinePoint> points, double expected_slope, double stiffness) {
    Line line;
    double wx = 0, wy = 0;
    for (const LinePoint& p : points) {
        line.weight_sum += p.weight;
        wx += p.weight * p.x;
        wy += p.weight * p.y;
    }
    line.x_mean = wx / line.weight_sum;
    line.y_mean = wy / line.weight_sum;
    // Centred sums: the x values are nanoseconds or frames from an origin and would lose digits
    // in raw sums of squares.
    double sxx = 0, sxy = 0;
    for (const LinePoint& p : points) {
        const double dx = p.x - line.x_mean;
        sxx += p.weight * dx * dx;
        sxy += p.weight * dx * (p.y - line.y_mean);
    }
    line.stiffness = stiffness;
    line.spread = sxx + stiffness;
    line.slope = (sxy + stiffness * expected_slope) / line.spread;
    return line;
}

}  // namespace quillotone::net
