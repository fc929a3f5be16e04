// This computer's long-term nearby identity: the X25519 secret in the settings file "identity"
// and the announcement that answers discovery probes. Loaded on the thread that starts a
// receiving activity; blocking file I/O, not real-time safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/nearby/derive.hpp"
#include "net/wire.hpp"

namespace quillotone::net::nearby {

struct Identity {
    std::vector<std::uint8_t> announcement;  // "Quillotone/2!" ‖ public key ‖ name (≤ 60 characters, ≤ 63 bytes)
    StaticSecret secret;                     // wiped when the Identity is dropped

    // Reads "identity" in the settings directory, creating it (32 random bytes, mode 0600) when
    // it cannot be found. A file that is not exactly 32 bytes fails with "Cannot read this
    // computer’s identity" and is left alone; a link there, or anything but a regular file, fails
    // with "Cannot read <path>: it is a symbolic link" (or "…: it is not a regular file").
    static Result<Identity> load(const std::filesystem::path& settings_dir);

    PublicKey public_key() const;
};

// The name a host name announces: UTF-8 with ill-formed bytes replaced by U+FFFD, every trailing
// ".local" removed (a.local.local gives a). Not yet cut to 60 characters.
std::string computer_name(std::string_view host_name);

// The most name bytes an announcement carries, after its 60 characters: so the answer to a 13-byte
// probe is at most 45 + 63 = 108 bytes, whatever the host name's script (60 characters of CJK
// would be 180 bytes).
inline constexpr std::size_t name_max_bytes = 63;
inline constexpr std::size_t announcement_max_size = announcement_header_size + name_max_bytes;
static_assert(announcement_max_size == 108);

// "Quillotone/2!" ‖ key ‖ the name's first 60 characters, cut further to name_max_bytes at a
// character boundary. `name` is valid UTF-8 (computer_name makes it so).
std::vector<std::uint8_t> make_announcement(const PublicKey& key, std::string_view name);

}  // namespace quillotone::net::nearby
