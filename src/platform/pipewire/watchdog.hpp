// Puts the daemon's metadata back when the capturing process dies without its teardown (SIGKILL, a
// crash): a child process, started from this executable, holds one end of a socket pair and, when
// it closes without "done", restores what the capture's note in the metadata says (restore.hpp).
// Used by the capture thread; not real-time safe.
#pragma once

#include <sys/types.h>

#include "base/error.hpp"

namespace quillotone::platform::pipewire {

class Watchdog {
public:
    Watchdog() = default;
    ~Watchdog() { finish(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the child; it connects to the daemon this process reaches (same environment).
    Status start();
    // Everything is restored: tells the child so and waits for it to end.
    void finish();

    pid_t pid() const { return pid_; }

private:
    int socket_ = -1;
    pid_t pid_ = -1;
};

}  // namespace quillotone::platform::pipewire
