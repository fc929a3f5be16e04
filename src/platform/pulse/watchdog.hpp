// Puts the sound server back when the capturing process dies without its teardown (SIGKILL, a
// crash): a child process (watchdog_child.hpp) holds one end of a socket pair, learns each change
// the capture makes and restores them when the socket closes without "done".
// Used by the capture thread; not real-time safe (note_* may run on the mainloop thread).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/watchdog_child.hpp"

namespace quillotone::platform::pulse {

class Watchdog {
public:
    // Starts the child for the server named `server` (as libpulse names it).
    Status start(const std::string& server);

    void note_module(std::uint32_t index);
    void note_sink(const std::string& name);
    void note_previous(const std::string& name);
    void note_origin(std::uint32_t input, const std::string& sink);

    // Everything is restored: tells the child so and waits for it to end.
    void finish();

    pid_t pid() const { return child_.pid(); }

private:
    void send(std::string_view line);
    WatchdogChild child_;
};

}  // namespace quillotone::platform::pulse
