// The application without a window (no display, or `app --headless`): a speaker box that receives
// from nearby computers, or a computer that sends to the one it paired with. Resumes the role
// chosen last, prints each new status line on standard output and, while sending with several
// computers to choose from and none paired, their list as JSON once. Main thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/error.hpp"

namespace quillotone::app {

// Runs until `keep_going` turns false (then tears down and succeeds) or the activity ends by itself
// (its error). Fails at once when no role was chosen.
Status run_headless(const std::filesystem::path& home, bool started_at_sign_in, const std::function<bool()>& keep_going,
                    std::FILE* out = stdout);

}  // namespace quillotone::app
