/*
 * Measures how late periodic wake-ups come, with one thread for each CPU the process may use. The
 * threads start in the constructor and fill their own lists until the stop flag is set. Stopping
 * joins them, then sorts and merges their lists into the one that the queries read. Results are
 * therefore empty until then, and no lock is needed because the lists are read only after the
 * join.
 */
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

// One CPU's watcher: its own list, so that the threads share nothing while they watch.
struct StallWatch::Watcher {
    // (due time, lateness) in seconds. The capacity reserved before the thread starts is also the
    // limit: once full, further stalls are dropped.
    std::vector<std::pair<double, double>> stalls;
    std::atomic<bool> realtime{false};
    std::thread thread;

    // A negative cpu leaves the thread unpinned. If real-time priority is refused, the thread
    // watches all the same and only the flag tells.
    void watch(int cpu, double min_s, const std::atomic<bool>& stop) {
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
        sched_param p{};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO);
        realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop.load(std::memory_order_relaxed)) {
            // One millisecond on, with a carry: 5 s and 999,500,000 ns becomes 6 s and 500,000 ns,
            // as the sleep needs nanoseconds below one second.
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            // An absolute deadline, so the time spent in the loop does not lengthen the period.
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            const double due = seconds(next);
            const double late = now_s() - due;
            // With a threshold of 10 ms, a wake-up due at 5.000 s that comes at 5.012 s is noted
            // as (5.000, 0.012).
            if (late >= min_s && stalls.size() < stalls.capacity()) stalls.emplace_back(due, late);
            // After a stall, start the period afresh rather than catching up tick by tick.
            if (late > 0.001) clock_gettime(CLOCK_MONOTONIC, &next);
        }
    }
};

StallWatch::StallWatch(double min_ms) : min_s_(min_ms / 1000.0) {
    if (min_ms <= 0) return;  // not watching: a watcher preempts every CPU a thousand times a second
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    if (cpus.empty()) cpus.push_back(-1);  // unknown: one watcher wherever it runs
    for (int cpu : cpus) {
        auto w = std::make_unique<Watcher>();
        w->stalls.reserve(100000);  // a watcher never allocates while it watches
        // The thread gets the plain pointer; the watcher stays at its heap address when the vector
        // grows or the unique_ptr moves.
        w->thread = std::thread([w = w.get(), cpu, this] { w->watch(cpu, min_s_, stop_); });
        watchers_.push_back(std::move(w));
    }
}

StallWatch::~StallWatch() { stop(); }

// A second call, such as the destructor's after an explicit one, finds no watchers and returns.
// Without watchers the real-time flag stays false.
void StallWatch::stop() {
    if (watchers_.empty()) return;
    stop_ = true;
    std::vector<std::pair<double, double>> all;
    realtime_ = true;
    for (auto& w : watchers_) {
        w->thread.join();
        realtime_ = realtime_ && w->realtime;
        all.insert(all.end(), w->stalls.begin(), w->stalls.end());
    }
    watchers_.clear();
    std::sort(all.begin(), all.end());
    for (const auto& [start, length] : all) {
        // Sorted by start, so comparing with the last merged stall is enough. (10.000, 0.020) and
        // (10.015, 0.030) become (10.000, 0.045); the maximum keeps the longer end when one lies
        // inside the other.
        if (!stalls_.empty() && start <= stalls_.back().first + stalls_.back().second) {
            auto& last = stalls_.back();
            last.second = std::max(last.second, start + length - last.first);
        } else {
            stalls_.emplace_back(start, length);
        }
    }
}

// Counts merged stalls, so one that hit several CPUs at once counts once. A limit below the
// constructor's finds no shorter ones, as those were never noted.
std::size_t StallWatch::count(double min_ms) const {
    return static_cast<std::size_t>(
        std::count_if(stalls_.begin(), stalls_.end(), [&](const auto& s) { return s.second * 1000.0 >= min_ms; }));
}

double StallWatch::longest_ms() const {
    double longest = 0;
    for (const auto& s : stalls_) longest = std::max(longest, s.second * 1000.0);
    return longest;
}

}  // namespace quillotone::testing
