// Real time through RealtimeKit (rtkit), the D-Bus service desktops run so that users without
// real-time rights can have it for their audio threads.
#pragma once

#include "base/error.hpp"

namespace quillotone::platform {

// Asks RealtimeKit on the system bus to put the calling thread in real time at `priority` (lowered
// to its ceiling), after limiting the CPU time the process's real-time threads may take without
// blocking (RLIMIT_RTTIME) to what it allows, as it requires.
Status ask_realtime_kit(int priority);

}  // namespace quillotone::platform
