// Whole-file reads and crash-safe whole-file writes. Blocking I/O: never from the real-time paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace quillotone::files {

// The whole content, or the operating system's error.
Result<std::string> read(const std::filesystem::path& path);

// Replaces `path` with `content`: writes a temporary file beside it and renames it over the target,
// so a crash or a full disk leaves either the old value or the new one, never a truncated file.
// New files get `mode` (filtered by the umask); an existing file keeps its permissions. The umask
// itself is never touched, so other threads may create files meanwhile.
Status write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);
// The same for a secret: the file is owner-only (0600) whatever an existing one's mode was, from its
// first byte on.
Status write_private(const std::filesystem::path& path, std::string_view content);

// The temporary file write_atomic uses for a file called `name`: the name, ".tmp-" and six random
// letters or digits. A crash between its creation and the rename leaves it behind.
inline constexpr std::string_view temporary_infix = ".tmp-";
inline constexpr std::size_t temporary_suffix_size = 6;
std::string temporary_name(std::string_view name);
// True for exactly that pattern (a non-empty name before it).
bool is_temporary_name(std::string_view name);

// True when the bytes are valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace quillotone::files
