// The application without a window (no display, or `app --headless`): a speaker box that receives
// from nearby computers, or a computer that sends to the one it paired with. Resumes the role
// chosen last, prints each new status line on standard output and, while sending with several
// computers to choose from and none paired, their list as JSON once. Main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/snapshot.hpp"
#include "base/error.hpp"

namespace quillotone::app {

// What wakes a headless run: a change in what it prints, or the request to end. Any thread may
// call it, a signal handler may not.
class Doorbell {
public:
    void ring();
    void stop();
    bool stopped() const;
    // Returns once rung or stopped, or after `timeout`.
    void wait(std::chrono::milliseconds timeout);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool rung_ = false;
    bool stopped_ = false;
};

// What the headless application prints when the activity moves from `shown` (what it printed last)
// to `now`: the new status line, and once per connection the receiving computer's check code;
// sending to several, a line per receiver whose state changed ("Kitchen: In sync") and each one's
// code once it joins. Empty when nothing changed.
std::string status_lines(const Snapshot& shown, const Snapshot& now);

// Runs until `bell` is stopped (then tears down and succeeds) or the activity ends by itself (its
// error). Fails at once when no role was chosen.
Status run_headless(const std::filesystem::path& home, bool started_at_sign_in, Doorbell& bell,
                    std::FILE* out = stdout);

}  // namespace quillotone::app
