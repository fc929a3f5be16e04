#include "net/control/remote.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "net/control/request.hpp"
#include "net/seal.hpp"

namespace quillotone::control {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every rule counts whole elapsed units, as a truncating clock would.
long long whole_seconds(Instant from, Instant to) { return duration_cast<seconds>(to - from).count(); }
long long whole_millis(Instant from, Instant to) { return duration_cast<milliseconds>(to - from).count(); }

constexpr long long give_up_after_s = 4;       // more than 4 whole seconds: 5 s or more
constexpr long long retry_same_ms = 1100;      // the same request again: the reply was lost
constexpr long long retry_changed_ms = 75;     // the user changed something meanwhile

}  // namespace

std::optional<RequestBuffer> Remote::next(const net::StreamId& stream, std::uint64_t counter, Instant now) {
    const bool wanted = wanted_volume.has_value() || wanted_output.has_value();
    if (!wanted && !open) return std::nullopt;

    if (first_unanswered && whole_seconds(*first_unanswered, now) > give_up_after_s) {
        unavailable = true;
        wanted_output.reset();
        wanted_volume.reset();
        pending.reset();
        first_unanswered.reset();
        // Without this, display would go on showing the old reply, as it reports unavailable only
        // when there is no state.
        state.reset();
        return std::nullopt;
    }
    if (pending) {
        const bool same = pending->volume == wanted_volume && pending->output == wanted_output;
        if (whole_millis(pending->sent, now) < (same ? retry_same_ms : retry_changed_ms)) return std::nullopt;
    }
    if (!pending && !wanted && last_reply && whole_seconds(*last_reply, now) == 0) return std::nullopt;

    RequestBuffer out;
    const net::Nonce nonce = net::stream_nonce(stream, counter);
    // Retries leave this time alone, so sending again every 1.1 s cannot put off giving up.
    if (!first_unanswered) first_unanswered = now;
    // Recorded before the caller has sent anything: a buffer that is dropped counts as a lost
    // request.
    pending = Pending{wanted_output, wanted_volume, nonce, now};
    const RequestPlaintext plain = build_request(wanted_volume, wanted_output);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    std::copy(plain.begin(), plain.end(), out.begin() + net::nonce_size);
    return out;
}

bool Remote::reply(const CipherKey& key, std::span<const std::uint8_t> datagram, Instant now) {
    if (!pending || datagram.size() < net::sealing_overhead) return false;
    std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
    // Bound to the pending request's nonce: a reply to an earlier, replaced copy never opens.
    auto plain = net::open(key, copy, pending->nonce);
    if (!plain) return false;
    auto parsed = parse_reply(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!parsed) return false;

    if (wanted_volume && wanted_volume == pending->volume) wanted_volume.reset();
    if (wanted_output && pending->output && *wanted_output == *pending->output) wanted_output.reset();
    state = std::move(*parsed);
    unavailable = false;
    last_reply = now;
    first_unanswered.reset();
    pending.reset();
    return true;
}

void Remote::toggle() {
    open = !open;
    last_reply.reset();
    unavailable = false;
    if (open) {
        state.reset();
        // next stops looking at the clocks while closed with nothing wanted, so an old
        // first_unanswered could make it give up at once on reopening. With a change still wanted,
        // its deadline keeps running.
        if (!wanted_output && !wanted_volume) {
            first_unanswered.reset();
            pending.reset();
        }
    }
}

void Remote::hide() { open = false; }

void Remote::pick_output(std::string token) {
    // The unconfirmed choice comes before the reply's: after picking B over a reported A, picking
    // A again is a real change and must be sent.
    const std::string* shown = wanted_output ? &*wanted_output : state ? &state->output : nullptr;
    if (shown && *shown == token) return;
    wanted_output = std::move(token);
}

void Remote::set_volume(std::uint16_t percent) { wanted_volume = std::min(percent, net::volume_max); }

Remote::Shown Remote::display() const {
    Shown s;
    if (state) {
        s.state = *state;
        if (wanted_output) s.state->output = *wanted_output;
        if (wanted_volume) s.state->volume = *wanted_volume;
    }
    s.unavailable = !state && unavailable;
    return s;
}

}  // namespace quillotone::control
