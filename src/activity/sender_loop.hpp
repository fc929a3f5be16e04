// The sender: this computer's sound to one receiver or several. Opens a stream to each with a hello,
// starts capture on its own thread once one answers, seals every block once per receiver, and keeps
// each receiver's link on its own (see sender_link.hpp): a receiver that goes away is greeted again
// every few seconds while the others play on. All play at capture time + D, one D for all. Runs on
// the caller's thread until the run stops, capture fails, or every receiver is gone.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "state/run.hpp"
#include "activity/sender_link.hpp"
#include "net/nearby/device.hpp"

namespace quillotone::activity {

// Pairing-key mode, for `send HOST [HOST…]`: one key for all; the key's own messages come before any
// network activity. At most max_receivers hosts.
Status send(Run run, std::span<const std::string> hosts, std::string_view key_text);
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

// Nearby computers: agrees a key with each one's identity, remembers the choice once one answers
// (one: "target" and "hint"; several: "targets" too) and serves each one's remote-settings client.
StreamEnd send_to(Run run, std::span<const net::nearby::Device> devices, const std::filesystem::path& home);
StreamEnd send_to(Run run, const net::nearby::Device& device, const std::filesystem::path& home);

struct Remember {
    std::filesystem::path home;
    std::vector<net::nearby::Device> devices;
};

// The stream loop shared by both.
StreamEnd stream(Run run, std::vector<SendTarget> targets, const std::optional<Remember>& remember);

}  // namespace quillotone::activity
