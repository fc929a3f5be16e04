// A straight line through weighted points by least squares, held towards an expected slope: the
// clock filter and the timeline fit both use it. With few points or a short span the slope stays
// near the expected one; with many points over a long span the points decide. Pure; any thread;
// allocates nothing.
#pragma once

#include <span>

namespace quillotone::net {

struct LinePoint {
    double x = 0, y = 0;
    double weight = 1;  // 1 / (the point's error scale)², in the units of y
};

struct Line {
    double x_mean = 0, y_mean = 0;  // weighted means: the line passes through them
    double slope = 0;
    double weight_sum = 0;
    double spread = 0;  // Σ weight·(x − x_mean)² plus the stiffness: the slope's denominator
    double stiffness = 0;

    double at(double x) const { return y_mean + slope * (x - x_mean); }
    // How much point p moves the line's value at x (its row of the hat matrix): the line at x is
    // Σ leverage(p, x)·p.y plus the pull of the expected slope.
    double leverage(const LinePoint& p, double x) const {
        return p.weight / weight_sum + (x - x_mean) * p.weight * (p.x - x_mean) / spread;
    }
    // How much point p moves the slope.
    double slope_leverage(const LinePoint& p) const { return p.weight * (p.x - x_mean) / spread; }
};

// Minimises Σ weight·(y − line(x))² + stiffness·(slope − expected_slope)². `stiffness` is
// 1 / (the expected slope's uncertainty)², in the units of the weights times x². At least one point
// with a positive weight.
Line fit_line(std::span<const LinePoint> points, double expected_slope, double stiffness);

}  // namespace quillotone::net
