// The sender: one stream of this computer's sound to one receiver. Opens the stream with a hello,
// starts capture on its own thread, seals every block into one datagram, repeats the hello each
// second as a keep-alive and, for a nearby computer chosen in the window, drives the remote-settings
// client between blocks (try-lock only). Runs on the caller's thread until the stream ends.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "state/run.hpp"
#include "net/nearby/device.hpp"

namespace quillotone::net {

// Pairing-key mode, for `send HOST`: the key's own messages come before any network activity.
Status send(Run run, std::string_view host, std::string_view key_text);

// A nearby computer: agrees a key with its identity, remembers it ("target", "hint") once
// connected, and serves the remote-settings client.
Status send_to(Run run, const nearby::Device& device, const std::filesystem::path& home);

struct Remember {
    std::filesystem::path home;
    nearby::Device device;
};

// The stream loop shared by both.
Status stream(Run run, std::string_view address, std::string_view name, std::span<const std::uint8_t> prefix,
              CipherKey key, const std::optional<Remember>& remember);

}  // namespace quillotone::net
