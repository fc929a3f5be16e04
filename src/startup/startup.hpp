// Start at sign-in: writes or removes the entry that starts `quillotone login` when the user signs
// in. On Linux that is an XDG autostart desktop entry (reads HOME and XDG_CONFIG_HOME); the macOS launch agent's text is built here
// too, for the macOS build. Blocking file I/O; called from the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillotone::startup {

// Installs (on) or removes (off) the sign-in entry. It names an installed program only
// (installed_program): a build or download folder may be gone or changed by the next sign-in. The
// executable's path is found first, even when turning off; then HOME ("HOME missing" when unset).
Status set(bool on);

// Whether `executable` runs from where an installed Quillotone lives: `home`/.local/bin (what
// `quillotone install` makes) or a system prefix's bin folder (/usr/bin, where the package puts it,
// /usr/local/bin, /bin).
bool runs_installed(const std::filesystem::path& executable, const std::filesystem::path& home);

// The copy that `quillotone install` makes.
std::filesystem::path user_copy(const std::filesystem::path& home);

// The program that the sign-in entry starts: the running one when it is installed, else the user's
// installed copy when there is one; else the error not_installed_text.
Result<std::filesystem::path> installed_program(const std::filesystem::path& home);
inline constexpr const char* not_installed_text = "Quillotone is not installed. Run “quillotone install” first";

// The running executable's path.
Result<std::filesystem::path> executable_path();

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
