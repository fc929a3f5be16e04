// `quillotone install` on Linux: puts the running program, its menu entry and its icon where the
// desktop looks for them in the user's home, and points an enabled sign-in entry at the installed
// program. Blocking file I/O; runs on the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillotone::app {

// Installs under `user_dir` (HOME): the running executable as .local/bin/quillotone (mode 0755),
// .local/share/applications/app.quillotone.desktop, the scalable icon
// .local/share/icons/hicolor/scalable/apps/quillotone.svg and the tray's
// .local/share/icons/hicolor/symbolic/apps/quillotone-symbolic.svg. When start at sign-in is on and its
// entry exists, that entry is rewritten to start the installed program. Every file is replaced
// whole through a temporary file beside it, and only when its content (or the program's mode)
// differs. Prints "Installed <path>" for each file written, or "Quillotone is up to date" when
// none was. Fails with "Missing user directory" for an empty `user_dir`.
Status install(const std::filesystem::path& user_dir);

// The menu entry that starts `executable app`, the program's scalable icon and its symbolic variant
// for the tray (SVG): what install places, and what the system package carries.
std::string menu_entry(const std::string& executable);
std::string_view icon_svg();
std::string_view symbolic_icon_svg();

}  // namespace quillotone::app
