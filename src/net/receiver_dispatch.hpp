// The receive loop's decisions, apart from its socket: which datagrams are answered, which stream
// plays, what reaches the engine and the control server. `dispatch` runs on the receive thread for
// every datagram; for audio of a known stream it allocates nothing (only a new stream's id is
// remembered, and a nearby key agreement fills a record of the fixed peer table). Everything
// malformed, unauthenticated, repeated or stale is dropped without an answer, and so are hellos and
// probes beyond their allowances and key agreements beyond theirs (answer_limit.hpp). Each sender's
// run id is its own (run_ids.hpp): audio and requests open only from the source that was answered.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/secret.hpp"
#include "net/answer_limit.hpp"
#include "net/control/request.hpp"
#include "net/extension.hpp"
#include "net/link_timing.hpp"
#include "net/packets.hpp"
#include "net/peers.hpp"
#include "net/run_ids.hpp"
#include "net/source.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

class Receiver {
public:
    enum class Mode { key, nearby, address };

    // A control request from the current stream, for the control server.
    struct Control {
        Endpoint peer;
        CipherKey key;
        Nonce nonce;
        control::RequestBody body;
    };

    struct Outcome {
        std::span<const std::uint8_t> reply;  // to send back to the datagram's source; empty for none
        bool proven = false;                  // the reply goes to the playing stream's own source
        std::optional<Audio> audio;           // to push into the engine
        bool resumed = false;                 // the audio follows silence: "Playing from" its source
        const Control* control = nullptr;     // a request to hand to the control server
        std::optional<net::Repair> repair;    // lost audio sent again, for the engine (points into the datagram)
        std::optional<ClockAnswer> clock_answer;  // for the clock exchange
        std::optional<TimelinePoint> timeline;    // when the sender captured what, and D
    };

    // Derives the pairing cipher key in the key mode (its errors are the user's messages).
    static Result<Receiver> create(Source source, const RunIds& run_ids, Instant start);

    // Decides what to do with one datagram from `from` that arrived at `arrival`. Opening happens
    // in place, so the returned audio points into `datagram`.
    Outcome dispatch(std::span<std::uint8_t> datagram, const Endpoint& from, Instant arrival);

    Mode mode() const { return mode_; }
    // The run id that an acknowledgement to `source` carries.
    RunId run_id(const Endpoint& source) { return run_ids_.of(source); }
    bool silent(Instant now) const { return now - last_audio_ >= silence; }

    // Loss repair with the playing stream: its sender offered it and we accepted within the binding's
    // lifetime, so repair requests may go to it.
    bool repairing(Instant now) const { return bound(now) && (features_ & feature_repair); }
    // The same for sync: clock requests may go to it, and its timeline counts.
    bool syncing(Instant now) const { return bound(now) && (features_ & feature_sync); }
    // A repair request for `entries`, sealed and bound to the accepted offer, with where it goes;
    // empty unless repairing(now). Valid until the next call.
    struct Request {
        std::span<const std::uint8_t> datagram;
        Endpoint to;
    };
    Request repair_request(std::span<const RepairEntry> entries, Instant now);
    // A clock request, the same way; empty unless syncing(now).
    Request clock_request(const ClockRequest& request, Instant now);

    // Wipes the cipher keys and the run ids' secret (the identity wipes its own secret).
    void wipe() {
        key_.wipe();
        peers_.wipe();
        run_ids_.wipe();
    }

private:
    explicit Receiver(Source source) : source_(std::move(source)) {}

    Outcome dispatch_key(std::span<std::uint8_t> datagram, const Endpoint& from, Instant arrival);
    Outcome dispatch_nearby(std::span<std::uint8_t> datagram, const Endpoint& from, Instant arrival);
    Outcome dispatch_address(std::span<std::uint8_t> datagram, const Endpoint& from, Instant arrival);
    Outcome sealed(std::span<std::uint8_t> datagram, const Endpoint& from, const CipherKey& key, Instant arrival);
    Outcome accept_audio(const Audio& audio, Instant arrival);
    Outcome extension(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t, nonce_size> nonce,
                      const CipherKey& key,
                      Instant arrival);
    const CipherKey* stream_key() const;
    bool bound(Instant now) const { return current_ && binding_ && binding_->live(now) && !silent(now); }
    // Seals the plaintext at request_[24, 24 + n) bound to the accepted offer, to the stream's source.
    Request bound_frame(std::size_t n);
    Outcome ack(std::span<const std::uint8_t> hello, const CipherKey& key, const Endpoint& to, Instant arrival);
    bool may_answer_hello(std::span<const std::uint8_t> hello, const Endpoint& from, Instant arrival);
    bool playing_from(const Endpoint& from, Instant arrival) const {
        return current_ && current_->address == from && !silent(arrival);
    }
    bool may_answer_probe(const Endpoint& from, Instant arrival);

    struct Stream {
        StreamId id;
        std::uint64_t last_counter;
        Endpoint address;
    };

    Source source_;
    Mode mode_ = Mode::key;
    PublicKey public_key_{};                // ours, nearby mode
    IpAddress allowed_{};                   // address mode
    CipherKey key_;  // key mode
    bool has_key_ = false;
    RunIds run_ids_;
    Peers peers_;  // nearby mode: the agreed keys
    std::optional<Stream> current_;
    std::set<StreamId> seen_;
    Instant last_audio_;
    AnswerLimit probes_;                 // per source address and port
    AnswerLimit hellos_;                 // per source address and port
    AnswersBucket answers_;              // every answer but the playing stream's
    AgreementsBucket agreements_;        // nearby key agreements
    StreamAnswerBucket stream_answers_;  // hellos from the playing stream's own address and port
    RecentHellos stream_hellos_;         // and their nonces, which a replay repeats
    std::optional<Binding> binding_;     // the playing stream's offer that we accepted last
    std::uint16_t features_ = 0;         // and the features we took
    // An acknowledgement or an accept, and a repair request, as sealed last.
    std::array<std::uint8_t, std::max(ack_size, accept_size)> reply_{};
    std::array<std::uint8_t, repair_request_size> request_{};
    Control control_;
};

}  // namespace quillotone::net
