// The settings directory ("~/.quillotone") and the rules for reading and writing its files:
// one small UTF-8 file per setting, read whole, replaced whole. Blocking file I/O; any thread but
// the real-time ones.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillotone::settings {

// HOME + "/.quillotone", created with any missing parents and set to 0700 on every call, with
// the stale temporary files of crashed writers removed and the secrets made owner-only. Fails with
// "Missing user directory" when HOME is not set or empty.
Result<std::filesystem::path> home();

// The settings that hold a secret: written owner-only (0600), and tightened to that where an older
// version or the user left them readable by others. ("identity" is written by its own code, 0600.)
inline constexpr std::string_view secret_settings[] = {"key"};
inline bool secret(std::string_view name) {
    for (std::string_view s : secret_settings)
        if (s == name) return true;
    return false;
}
// Removes the group and other permissions of each secret setting in `dir` that is our own regular
// file; failures are ignored.
void tighten_secrets(const std::filesystem::path& dir);

// Removes the temporary files (files::is_temporary_name) that writers killed before their rename
// left in `dir`, once older than stale_temporary_age; younger ones may still be renamed by a writer
// in another process. Nothing else is touched; failures are ignored.
inline constexpr std::chrono::seconds stale_temporary_age{600};
void remove_stale_temporaries(const std::filesystem::path& dir);

// The whole file as text; nullopt when it is missing, unreadable or not valid UTF-8.
std::optional<std::string> read(const std::filesystem::path& dir, std::string_view name);

// Whether the file exists (any content, any readability).
bool exists(const std::filesystem::path& dir, std::string_view name);

// Replaces the whole value. Written beside the file and renamed over it, so a crash or a full disk
// never leaves a truncated setting; the last writer wins. A secret is owner-only from its first byte.
Status write(const std::filesystem::path& dir, std::string_view name, std::string_view value);

// "volume": trimmed, unsigned 16-bit decimal with an optional "+", capped at 200; 100 otherwise.
std::uint16_t parse_volume(const std::optional<std::string>& text);

// "mode": only exact texts count.
enum class Mode { choose, listen, stream };
Mode parse_mode(const std::optional<std::string>& text);

// "startup": only exactly "off" is off; a missing file is not yet decided (nullopt).
std::optional<bool> parse_startup(const std::optional<std::string>& text);

// "target": the paired computer's public key, read by the sender panel. A missing or empty file
// means none; otherwise 64 hexadecimal digits, else an error ("Select the computer again" for a
// valid hexadecimal text of the wrong length).
Result<std::optional<std::array<std::uint8_t, 32>>> read_target(const std::filesystem::path& dir);

}  // namespace quillotone::settings
