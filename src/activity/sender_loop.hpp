// The sender: this computer's sound to one receiver or several. Opens a stream to each with a hello,
// starts capture on its own thread once one answers, seals every block once per receiver, and keeps
// each receiver's link on its own (see sender_link.hpp): a receiver that goes away is greeted again
// every few seconds while the others play on. All play at capture time + D, one D for all. Runs on
// the caller's thread until the run stops, capture fails, or every receiver is gone.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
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

// The nearby computers a running send plays to, as the window changes them: replaced whole (with
// `changes` counted up) by the window, read by the sender's loop about ten times a second
// (try_lock). A computer added joins without a restart of the capture; one taken out leaves; with
// none left the send ends, successfully.
struct Wanted {
    std::vector<net::nearby::Device> devices;
    std::uint64_t changes = 0;
};
using WantedBox = Guarded<Wanted>;

// Nearby computers: agrees a key with each one's identity, remembers them once one answers
// ("targets", a key a line, and the first one's "target" and "hint"; a choice changed through
// `wanted` is remembered by whoever changes it) and serves each one's remote-settings client. With `wanted`, the
// choice may change while it runs.
StreamEnd send_to(Run run, std::span<const net::nearby::Device> devices, const std::filesystem::path& home,
                  std::shared_ptr<WantedBox> wanted = nullptr);
StreamEnd send_to(Run run, const net::nearby::Device& device, const std::filesystem::path& home);

struct Remember {
    std::filesystem::path home;
    std::vector<net::nearby::Device> devices;
};

// The stream loop shared by both.
StreamEnd stream(Run run, std::vector<SendTarget> targets, const std::optional<Remember>& remember,
                 std::shared_ptr<WantedBox> wanted = nullptr);

}  // namespace quillotone::activity
