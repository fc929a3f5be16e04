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

namespace quillotone::activity {

// Pairing-key mode, for `send HOST`: the key's own messages come before any network activity.
Status send(Run run, std::string_view host, std::string_view key_text);

// How a stream ended: `status`, and whether the recording of this computer's sound failed (it
// will not come back by connecting again) or the stream did (the network, the receiver).
struct StreamEnd {
    enum class Cause { stream, capture };
    StreamEnd(Status s = {}, Cause c = Cause::stream) : status(std::move(s)), cause(c) {}
    StreamEnd(Error e, Cause c = Cause::stream) : status(std::move(e)), cause(c) {}

    Status status;
    Cause cause;
};

// A nearby computer: agrees a key with its identity, remembers it ("target", "hint") once
// connected, and serves the remote-settings client.
StreamEnd send_to(Run run, const net::nearby::Device& device, const std::filesystem::path& home);

struct Remember {
    std::filesystem::path home;
    net::nearby::Device device;
};

// The stream loop shared by both.
StreamEnd stream(Run run, std::string_view address, std::string_view name, std::span<const std::uint8_t> prefix,
                 CipherKey key, const std::optional<Remember>& remember);

}  // namespace quillotone::activity
