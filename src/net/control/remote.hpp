// The sender's remote-settings client state, kept in the run state under its own lock.
#pragma once

namespace quillotone::control {

// Placeholder until the control messages land.
struct Remote {};

}  // namespace quillotone::control
