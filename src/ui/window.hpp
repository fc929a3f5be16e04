// The desktop application: one window drawn with Dear ImGui over GLFW and OpenGL 3, showing the
// controller's snapshot and handing the user's intents back to it. Main thread.
#pragma once

#include <atomic>
#include <filesystem>

#include "base/error.hpp"

namespace quillotone::ui {

// Runs the application with its window until the user quits or `stop` is set (then the activity
// is torn down as on quit). Fails when the window cannot be made (no display, no OpenGL 3.3) or
// when "startup" cannot be written on the first start.
Status show(const std::filesystem::path& home, bool started_at_sign_in, const std::atomic<bool>& stop);

// Wakes the window's frame loop from any thread (a signal, a worker).
void wake();

}  // namespace quillotone::ui
