// The child process behind each backend's watchdog: started from this executable under a name of
// its own, in its own session and deaf to the signals that end the parent, so that it outlives a
// capturing process killed without its teardown. It holds one end of a socket pair on descriptor
// `watchdog_child_fd` and learns from it what to restore, or "done". What it restores, and the hook
// that recognises its name before main(), are the backend's (pulse/, pipewire/ watchdog.cpp).
// Used by the capture thread; not real-time safe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillotone::platform {

// Where the child reads what the parent says.
inline constexpr int watchdog_child_fd = 3;

// In the child: hands each line the parent sends to `line` until the parent says "done" (true) or
// ends without saying it (false: time to restore).
bool read_until_done(const std::function<void(std::string_view line)>& line);

class WatchdogChild {
public:
    WatchdogChild() = default;
    ~WatchdogChild() { finish(); }
    WatchdogChild(const WatchdogChild&) = delete;
    WatchdogChild& operator=(const WatchdogChild&) = delete;

    // Runs this executable with argv {name, arg}; returns once the exec has succeeded or failed.
    Status start(const char* name, const std::string& arg);
    // One line to the child (the newline is added); a dead child is ignored.
    void send(std::string_view line);
    // Tells the child "done" and waits for it to end.
    void finish();

    pid_t pid() const { return pid_; }

private:
    int socket_ = -1;
    pid_t pid_ = -1;
};

}  // namespace quillotone::platform
