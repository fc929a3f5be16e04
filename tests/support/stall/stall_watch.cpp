#include "stall_watch.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <ctime>

namespace quillotone::testing {
namespace {

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return seconds(t);
}

}  // namespace

StallWatch::StallWatch(double min_ms) : min_s_(min_ms / 1000.0) {
    stalls_.reserve(100000);  // the watcher never allocates while it watches
    thread_ = std::thread([this] { watch(); });
}

StallWatch::~StallWatch() { stop(); }

void StallWatch::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::size_t StallWatch::count(double min_ms) const {
    return static_cast<std::size_t>(
        std::count_if(stalls_.begin(), stalls_.end(), [&](const auto& s) { return s.second * 1000.0 >= min_ms; }));
}

double StallWatch::longest_ms() const {
    double longest = 0;
    for (const auto& s : stalls_) longest = std::max(longest, s.second * 1000.0);
    return longest;
}

void StallWatch::watch() {
    sched_param p{};
    p.sched_priority = sched_get_priority_max(SCHED_FIFO);
    realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop_) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const double due = seconds(next);
        const double late = now_s() - due;
        if (late >= min_s_ && stalls_.size() < stalls_.capacity()) stalls_.emplace_back(due, late);
        // After a stall, start the period afresh rather than catching up tick by tick.
        if (late > 0.001) clock_gettime(CLOCK_MONOTONIC, &next);
    }
}

}  // namespace quillotone::testing
