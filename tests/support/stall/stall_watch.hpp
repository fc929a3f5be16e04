// Stalls of the whole machine: a thread at the highest real-time priority (when allowed) wakes every
// millisecond and notes each time it woke late by a given amount or more. On a virtual machine the host
// takes the CPU away now and then; every sound server and transport stands still with it, and no buffer
// shorter than the stall can hide it.
#pragma once

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace quillotone::testing {

class StallWatch {
public:
    explicit StallWatch(double min_ms);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void stop();
    // Whether the watcher got real-time priority (otherwise it may report the scheduler's delays too).
    bool realtime() const { return realtime_; }
    // (CLOCK_MONOTONIC start, length) of each stall, in seconds; read after stop().
    const std::vector<std::pair<double, double>>& stalls() const { return stalls_; }
    // Stalls of at least min_ms; after stop().
    std::size_t count(double min_ms) const;
    double longest_ms() const;

private:
    void watch();

    const double min_s_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> realtime_{false};
    std::vector<std::pair<double, double>> stalls_;
    std::thread thread_;
};

}  // namespace quillotone::testing
