// Start at sign-in: writes or removes the entry that starts `quillotone login` when the user signs
// in. On Linux that is an XDG autostart desktop entry (reads HOME and XDG_CONFIG_HOME); the macOS launch agent's text is built here
// too, for the macOS build. Blocking file I/O; called from the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillotone::startup {

// Installs (on) or removes (off) the sign-in entry for the running executable. The executable's
// path is found first, even when turning off; then HOME ("HOME missing" when unset).
Status set(bool on);

// The file that `set` manages: in $XDG_CONFIG_HOME/autostart when that is an absolute path (the XDG
// rules ignore a relative one), else in `home`/.config/autostart.
std::filesystem::path autostart_path(const std::filesystem::path& home);
inline constexpr std::string_view autostart_name = "app.quillotone.desktop";
inline constexpr std::string_view launch_agent_file = "Library/LaunchAgents/app.quillotone.desktop.plist";

// The XDG desktop entry that runs `executable login` at sign-in.
std::string desktop_entry(std::string_view executable);

// The macOS launch agent property list (one line, no line break) that does the same.
std::string launch_agent(std::string_view executable);

}  // namespace quillotone::startup
