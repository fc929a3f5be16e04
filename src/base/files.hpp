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
// New files get `mode` (filtered by the umask); an existing regular file keeps its permissions (a
// link is replaced as it stands, never taking its target's). The umask itself is never touched, so
// other threads may create files meanwhile.
Status write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);

// Private files: the settings directory's, where nothing of ours is ever a symbolic link or anything
// but a regular file. A link at `path` itself is refused with link_refused (its target is never read,
// written, nor its mode taken), anything else that is not a regular file with not_regular. What they
// write is owner-only (0600) from its first byte, whatever the umask or an existing file's mode: the
// log holds peers' addresses, the key a secret. (Links in the folders above `path` are the user's.)
inline constexpr std::string_view link_refused = "it is a symbolic link";
inline constexpr std::string_view not_regular = "it is not a regular file";

Result<std::string> read_private(const std::filesystem::path& path);

// A whole-file replacement written beside its file but not yet in place. Dropped without commit(),
// its temporary file is removed and the file is as it was.
class Staged {
public:
    Staged(Staged&& other) noexcept;
    Staged& operator=(Staged&&) = delete;
    ~Staged();
    // Renames the new content over the file.
    Status commit();

private:
    friend Result<Staged> stage_private(const std::filesystem::path&, std::string_view);
    Staged(std::string path, std::string temporary) : path_(std::move(path)), temporary_(std::move(temporary)) {}
    std::string path_, temporary_;  // temporary_ empty once committed
};
// Writes and syncs the temporary file: a full disk fails here, before anything changed. Several files
// staged first and committed together change none of them when one of them cannot be written.
Result<Staged> stage_private(const std::filesystem::path& path, std::string_view content);
// stage_private, then commit.
Status write_private(const std::filesystem::path& path, std::string_view content);
// Appends `content` in a single write (lines from several writers never mix), creating the file.
Status append_private(const std::filesystem::path& path, std::string_view content);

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
