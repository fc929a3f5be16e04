// Puts the daemon's metadata back when the capturing process dies without its teardown (SIGKILL, a
// crash): a child process (watchdog_child.hpp) holds one end of a socket pair and, when it closes
// without "done", restores what the capture's note in the metadata says (restore.hpp).
// Used by the capture thread; not real-time safe.
#pragma once

#include <sys/types.h>

#include "base/error.hpp"
#include "platform/watchdog_child.hpp"

namespace quillotone::platform::pipewire {

class Watchdog {
public:
    // Starts the child; it connects to the daemon this process reaches (same environment).
    Status start();
    // Everything is restored: tells the child so and waits for it to end.
    void finish() { child_.finish(); }

    pid_t pid() const { return child_.pid(); }

private:
    WatchdogChild child_;
};

}  // namespace quillotone::platform::pipewire
