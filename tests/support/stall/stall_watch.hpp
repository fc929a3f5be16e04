// Stalls of the machine: on every CPU a thread at the highest real-time priority (when allowed) wakes
// every millisecond and notes each time it woke late by a given amount or more. On a virtual machine the
// host takes CPUs away now and then, all of them or one at a time; whatever runs there stands still with
// them, sound servers and transports alike, and no buffer shorter than the stall can hide it.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace quillotone::testing {

class StallWatch {
public:
    // min_ms of 0 or less watches nothing.
    explicit StallWatch(double min_ms);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void stop();
    // Whether every watcher got real-time priority (otherwise they may report the scheduler's delays too).
    bool realtime() const { return realtime_; }
    // (CLOCK_MONOTONIC start, length) of each stall in seconds, in time order, the CPUs' overlapping
    // stalls merged into one; read after stop().
    const std::vector<std::pair<double, double>>& stalls() const { return stalls_; }
    // Stalls of at least min_ms; after stop().
    std::size_t count(double min_ms) const;
    double longest_ms() const;

private:
    struct Watcher;

    const double min_s_;
    std::atomic<bool> stop_{false};
    bool realtime_ = false;
    std::vector<std::unique_ptr<Watcher>> watchers_;
    std::vector<std::pair<double, double>> stalls_;
};

}  // namespace quillotone::testing
