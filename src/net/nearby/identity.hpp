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
    std::vector<std::uint8_t> announcement;  // "Quillotone/2!" ‖ public key ‖ name (≤ 60 characters)
    StaticSecret secret;                     // wiped when the Identity is dropped

    // Reads "identity" in the settings directory, creating it (32 random bytes, mode 0600) when
    // it cannot be found. A file that is not exactly 32 bytes fails with "Cannot read this
    // computer’s identity" and is left alone.
    static Result<Identity> load(const std::filesystem::path& settings_dir);

    PublicKey public_key() const;
};

// The name a host name announces: UTF-8 with ill-formed bytes replaced by U+FFFD, every trailing
// ".local" removed (a.local.local gives a). Not yet cut to 60 characters.
std::string computer_name(std::string_view host_name);

// "Quillotone/2!" ‖ key ‖ the name's first 60 characters.
std::vector<std::uint8_t> make_announcement(const PublicKey& key, std::string_view name);

}  // namespace quillotone::net::nearby
