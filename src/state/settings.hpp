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
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "state/sync.hpp"

namespace quillotone::settings {

// HOME + "/.quillotone", created with any missing parents and set to 0700 on every call, with
// the stale temporary files of crashed writers removed and the secrets made owner-only. Fails with
// "Missing user directory" when HOME is not set or empty.
Result<std::filesystem::path> home();

// The settings that hold a secret: tightened to owner-only where an older version or the user left
// them readable by others, as every setting is written. ("identity" is written by its own code, 0600.)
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

// Every file here, settings and logs alike, is read and written without following a symbolic link
// (files::read_private and its kin): a link is unreadable, and writing through it fails with
// "Cannot write <path>: it is a symbolic link", the link and its target left as they were.

// A value as a file holds it, less one line feed at its end (and a carriage return before it), which
// most editors add to a file edited by hand. Values are written without one.
std::string value_of(std::string text);

// The whole file as its value (value_of); nullopt when it is missing, unreadable (a link too) or not
// valid UTF-8.
std::optional<std::string> read(const std::filesystem::path& dir, std::string_view name);
// The same, as the bytes are (any encoding): "output" and "target", whose readers judge them.
std::optional<std::string> read_raw(const std::filesystem::path& dir, std::string_view name);

// Whether the file exists (any content, any readability; a link counts).
bool exists(const std::filesystem::path& dir, std::string_view name);

// Replaces the whole value. Written beside the file and renamed over it, so a crash or a full disk
// never leaves a truncated setting; the last writer wins. Owner-only (0600) from its first byte.
Status write(const std::filesystem::path& dir, std::string_view name, std::string_view value);

// Removes a setting, which reads as missing; an absent one is fine. Needs no room on the disk, so
// a command removes what its new values replace only after they are written.
Status remove(const std::filesystem::path& dir, std::string_view name);

// Several settings replaced together: each new value is written beside its file as it is added, and
// only commit() renames them into place, so that a value that cannot be written (a full disk) leaves
// every setting as it was. Dropped without commit(), nothing changes.
class Batch {
public:
    explicit Batch(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // Writes the value beside its file; on failure the batch drops every value it holds.
    Status add(std::string_view name, std::string_view value);
    // Renames in the order added. Renaming over a regular file needs no room; should one still fail,
    // those before it stay renamed.
    Status commit();

private:
    std::filesystem::path dir_;
    std::vector<std::pair<std::filesystem::path, files::Staged>> staged_;
};

// "volume": trimmed, unsigned 16-bit decimal with an optional "+", capped at 200; 100 otherwise.
std::uint16_t parse_volume(const std::optional<std::string>& text);

// "speaker-delay": whole milliseconds, speaker_delay_min_ms to speaker_delay_max_ms, trimmed, with an
// optional sign ("+40", "-20", "−20" as typed from a typeset page). Errors say what is wrong with
// the text: not a whole number, or out of range.
Result<int> parse_speaker_delay(std::string_view text);
// The saved speaker delay; 0 when the file is missing or unreadable, or holds what
// parse_speaker_delay refuses (nothing of ours writes that).
int read_speaker_delay(const std::filesystem::path& dir);

// "mode": only exact texts count.
enum class Mode { choose, listen, stream };
Mode parse_mode(const std::optional<std::string>& text);

// "startup": only exactly "off" is off; a missing file is not yet decided (nullopt).
std::optional<bool> parse_startup(const std::optional<std::string>& text);

// "target": the paired computer's public key, read by the sender panel. A missing or empty file
// means none; otherwise 64 hexadecimal digits, else an error ("Select the computer again" for a
// valid hexadecimal text of the wrong length).
Result<std::optional<std::array<std::uint8_t, 32>>> read_target(const std::filesystem::path& dir);

// The computers a send to several goes to, in the order they were chosen: "targets", one key of 64
// hexadecimal digits a line (blank lines and surrounding whitespace ignored, a key given twice
// counted once), read together with "target". They count only when "target" is among them: a send
// to one computer rewrites "target" alone, and the list then belongs to an earlier choice. Otherwise
// "target" alone, or none. Errors are read_target's, or name the line of "targets" that is not a
// key ("Line 2 of the remembered computers is not a computer’s key: select them again"); the files
// are left as they are.
using Key = std::array<std::uint8_t, 32>;
Result<std::vector<Key>> read_targets(const std::filesystem::path& dir);
// What "targets" holds for these keys: one a line, each line ended.
std::string targets_text(const std::vector<Key>& keys);

}  // namespace quillotone::settings
