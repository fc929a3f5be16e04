// What a capture changed on the sound server, and putting it back. Used by the capture thread at
// teardown, by the watchdog process after the capturing process died, and at the next start for a
// capture sink that was left behind. Under the connection's lock; not real-time safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/pulse/connection.hpp"

namespace quillotone::platform::pulse {

struct Placement {
    std::uint32_t module = PA_INVALID_INDEX;       // the module of our capture sink
    std::string sink;                              // our capture sink's name
    std::string previous;                          // the default sink before the capture
    std::map<std::uint32_t, std::string> origins;  // sink input → the sink it played on before
};

// Hands the capture sink's volume and mute to the previous default sink, makes that the default
// again (unless the user chose another one meanwhile), moves every stream back to the sink it came
// from (streams that came later to the default) and unloads the capture sink. Best effort: each
// step runs even when an earlier one failed.
void restore(const Connection& c, const Placement& placement);

// Finds capture sinks of processes that are gone and restores what their notes say. Fails when a
// live process other than this one is capturing from the same server.
Status remove_leftovers(const Connection& c);

}  // namespace quillotone::platform::pulse
