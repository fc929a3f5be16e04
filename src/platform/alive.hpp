// Whether the process that left a capture behind still runs: both backends refuse to take over a
// live capture and clean up after a dead one. Any thread.
#pragma once

#include <sys/types.h>

namespace quillotone::platform {

// True while the process lives; a zombie has died already, only its parent has not looked yet.
bool alive(pid_t pid);

}  // namespace quillotone::platform
