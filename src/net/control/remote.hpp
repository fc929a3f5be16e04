// The sender's remote-settings client: what the window wants changed on a nearby receiver, the
// request in flight and the last reply. Lives in the run state under the `remote` lock; the sender
// loop (try-lock) calls next and reply, the window the other operations. Not real-time safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/secret.hpp"
#include "net/control/reply.hpp"
#include "net/wire.hpp"

namespace quillotone::control {

// Request nonce then plaintext, ready for sealing bytes 24..48 in place.
using RequestBuffer = std::array<std::uint8_t, net::control_unsealed_size>;

struct Remote {
    struct Pending {
        std::optional<std::string> output;    // what it asked for
        std::optional<std::uint16_t> volume;
        net::Nonce nonce;                     // the reply's associated data
        Instant sent;
    };

    // What the window shows.
    struct Shown {
        std::optional<Reply> state;  // with the user's unconfirmed choices in place of the reply's
        bool unavailable = false;    // meaningful when there is no state: given up, not just waiting
    };

    std::optional<Reply> state;                   // last valid reply
    std::optional<std::string> wanted_output;     // token the user picked ("" = system output), unconfirmed
    std::optional<std::uint16_t> wanted_volume;   // volume the user set, unconfirmed
    std::optional<Pending> pending;               // request in flight
    std::optional<Instant> last_reply;            // when the last valid reply arrived
    std::optional<Instant> first_unanswered;      // when the oldest unanswered request went out
    bool open = false;                            // the window's remote section is open
    bool unavailable = false;                     // the last exchange was given up

    // The request to send now, if any: refreshes about once a second while open, sends a change at
    // once (75 ms after a pending request at most), repeats an unanswered one every 1.1 s, and
    // gives up 5 s after the first unanswered request (forgetting the user's unconfirmed choices).
    // The caller seals bytes 24..48 under the run id, sends, then counts `counter` up.
    std::optional<RequestBuffer> next(const net::StreamId& stream, std::uint64_t counter, Instant now);

    // Takes a datagram from the receiver: accepted only when it opens against the pending request's
    // nonce and holds a well-formed reply (then true). Everything else is ignored.
    bool reply(const CipherKey& key, std::span<const std::uint8_t> datagram, Instant now);

    // ---- The window's operations

    // Opens or closes the remote section. Opening forgets the shown state and, with nothing
    // wanted, any request in flight, so that a fresh one goes out at once.
    void toggle();
    // The window is hidden: stop refreshing.
    void hide();
    // The user picked an output (its token, "" for the system output); ignored when it is what is
    // shown already.
    void pick_output(std::string token);
    // The user set the volume (percent; above 200 counts as 200, which a receiver accepts).
    void set_volume(std::uint16_t percent);
    Shown display() const;
};

}  // namespace quillotone::control
