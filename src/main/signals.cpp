/*
 * Runs an activity on the calling thread while a watcher thread waits for SIGINT and SIGTERM, then
 * restores the caller's signal mask.
 */
#include "main/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/spawn.hpp"

namespace quillotone::cli {

Status until_signal(const Run& run, const std::function<Status()>& activity) {
    return until_signal([&run] { run.stop(); }, activity);
}

Status until_signal(const std::function<void()>& on_signal, const std::function<Status()>& activity) {
    sigset_t set, previous;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &previous);

    std::atomic<bool> done{false};
    std::thread watcher = spawn([&] {
        // Each wait lasts at most 100 ms, so the watcher sees done and the join returns soon after
        // the activity ends, even without a signal.
        const timespec tick{0, 100'000'000};
        while (!done.load()) {
            if (sigtimedwait(&set, nullptr, &tick) > 0) on_signal();
        }
    });
    Status result = activity();
    done = true;
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace quillotone::cli
