#include "net/receiver_dispatch.hpp"

#include <cstring>

#include "net/key.hpp"
#include "net/nearby/device.hpp"

namespace quillotone::net {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool local_source(const Endpoint& from) {
    if (from.ip.v6) return false;
    return nearby::local(nearby::Ipv4{from.ip.bytes[0], from.ip.bytes[1], from.ip.bytes[2], from.ip.bytes[3]});
}

bool equals(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

}  // namespace

Result<Receiver> Receiver::create(Source source, const RunIds& run_ids, Instant start) {
    Receiver r(std::move(source));
    r.run_ids_ = run_ids;
    // The first packet counts as coming after silence.
    r.last_audio_ = start - std::chrono::seconds(5);
    auto& v = r.source_.get();
    if (auto* k = std::get_if<Source::Key>(&v)) {
        auto key = net::key(k->text);
        if (!key) return key.error();
        r.mode_ = Mode::key;
        r.key_ = *key;
        r.has_key_ = true;
    } else if (auto* identity = std::get_if<nearby::Identity>(&v)) {
        r.mode_ = Mode::nearby;
        r.public_key_ = identity->public_key();
    } else {
        r.mode_ = Mode::address;
        r.allowed_ = std::get<Source::Address>(v).ip;
    }
    return r;
}

Receiver::Outcome Receiver::dispatch(std::span<std::uint8_t> datagram, const Endpoint& from, Instant arrival) {
    switch (mode_) {
        case Mode::key: return dispatch_key(datagram, from, arrival);
        case Mode::nearby: return dispatch_nearby(datagram, from, arrival);
        case Mode::address: return dispatch_address(datagram, from, arrival);
    }
    return {};
}

Receiver::Outcome Receiver::ack(std::span<const std::uint8_t> hello, const CipherKey& key, const Endpoint& to,
                                Instant arrival) {
    const auto out = std::span(reply_).first<ack_size>();
    seal_ack(key, hello, run_ids_.of(to), out);
    Outcome o;
    o.reply = out;
    o.proven = playing_from(to, arrival);
    return o;
}

bool Receiver::may_answer_hello(std::span<const std::uint8_t> hello, const Endpoint& from, Instant arrival) {
    // The playing sender's hellos keep its stream going: apart from every other allowance, so that a
    // stranger who forges its address and port, or floods, cannot use up their answers. Those who
    // see the traffic can forge hellos from that very source, so every fresh one is answered (the
    // answers go to the sender alone), and a replay of one of its own is not.
    if (playing_from(from, arrival)) {
        const auto nonce = hello.last<hello_nonce_size>();
        return stream_hellos_.fresh(nonce) && stream_answers_.allow(arrival);
    }
    // A source's own allowance is asked first: one source's flood stops there and never reaches
    // the receiver's cap.
    return hellos_.allow(from, arrival) && answers_.allow(arrival);
}

bool Receiver::may_answer_probe(const Endpoint& from, Instant arrival) {
    // Per address and port: a forger of the victim's address but not its port takes nothing from
    // its discovery; one who forges the port too makes the victim's answer come all the same.
    return probes_.allow(from, arrival) && answers_.allow(arrival);
}

Receiver::Outcome Receiver::dispatch_key(std::span<std::uint8_t> datagram, const Endpoint& from, Instant arrival) {
    if (is_pairing_hello(datagram)) {
        // Every hello within its limit is answered; none is remembered.
        if (!may_answer_hello(datagram, from, arrival)) return {};
        return ack(datagram, key_, from, arrival);
    }
    if (equals(datagram, pairing_probe)) {
        if (!may_answer_probe(from, arrival)) return {};
        Outcome o;
        o.reply = bytes_of(pairing_answer);
        return o;
    }
    if (datagram.size() >= audio_min_size && has_key_) return sealed(datagram, from, key_, arrival);
    return {};
}

Receiver::Outcome Receiver::dispatch_nearby(std::span<std::uint8_t> datagram, const Endpoint& from, Instant arrival) {
    if (!local_source(from)) return {};
    // The identity lives inside source_, which moves with the Receiver: find it afresh.
    auto& identity = std::get<nearby::Identity>(source_.get());
    if (equals(datagram, nearby_probe)) {
        if (!may_answer_probe(from, arrival)) return {};
        Outcome o;
        o.reply = identity.announcement;
        return o;
    }
    if (auto ephemeral = nearby_hello_key(datagram)) {
        const Peers::Peer* peer = peers_.find(from);
        if (peer && peer->ephemeral == *ephemeral)
            return may_answer_hello(datagram, from, arrival) ? ack(datagram, peer->key, from, arrival) : Outcome{};
        // A new key waits for silence while another stream plays, and takes nothing from anyone's
        // allowance meanwhile.
        if (!silent(arrival)) return {};
        // Before the key agreement: a hello over the limit costs neither an answer nor the agreement.
        if (!hellos_.allow(from, arrival) || !agreements_.allow(arrival) || !answers_.allow(arrival)) return {};
        auto agreed = nearby::derive(identity.secret, *ephemeral, *ephemeral, public_key_);
        if (!agreed) return {};
        // The stream that played before the silence gives up its key: a new agreement replaces it.
        // Agreements that have not played yet stay, so that hellos forged from other sources meanwhile
        // do not take a sender's key away before its first packet.
        if (current_ && !(current_->address == from)) peers_.remove(current_->address);
        const Peers::Peer& added = peers_.add(from, *ephemeral, *agreed, arrival);
        return ack(datagram, added.key, from, arrival);
    }
    if (datagram.size() < audio_min_size) return {};
    if (const Peers::Peer* peer = peers_.find(from)) return sealed(datagram, from, peer->key, arrival);
    return {};
}

Receiver::Outcome Receiver::dispatch_address(std::span<std::uint8_t> datagram, const Endpoint& from, Instant arrival) {
    if (from.ip != allowed_) return {};
    auto audio = parse_audio(datagram);
    if (!audio) return {};
    return accept_audio(*audio, arrival);
}

Receiver::Outcome Receiver::sealed(std::span<std::uint8_t> datagram, const Endpoint& from, const CipherKey& key,
                                   Instant arrival) {
    // Nothing a sender seals is longer than the longest repair: not worth opening.
    if (datagram.size() > extension_max_size) return {};
    auto opened = open_stream(key, run_ids_.of(from), datagram);
    if (!opened) return {};
    const bool quiet = silent(arrival);

    // One stream at a time; another takes over only after silence.
    bool same = current_ && current_->id == opened->stream;
    if (current_) {
        if (same) {
            if (opened->counter <= current_->last_counter) return {};
            if (!(current_->address == from) && !quiet) return {};
        } else if (!quiet) {
            return {};
        }
    }

    if (opened->plaintext.size() == control_plain_size) {
        if (mode_ != Mode::nearby || !current_ || !same || !(current_->address == from) || quiet) return {};
        auto body = control::parse_request(opened->plaintext);
        current_->last_counter = opened->counter;
        if (!body) return {};
        control_.peer = from;
        control_.key = key;
        std::memcpy(control_.nonce.data(), opened->nonce.data(), nonce_size);
        control_.body = *body;
        Outcome o;
        o.control = &control_;
        return o;
    }

    if (extension_length(opened->plaintext.size())) {
        // Extension frames only ever join a stream that plays, from its own source.
        if (!current_ || !same || !(current_->address == from) || quiet) return {};
        Outcome o = extension(opened->plaintext, opened->nonce, key, arrival);
        if (o.reply.empty() && !o.repair && !o.clock_answer && !o.timeline) return {};
        current_->last_counter = opened->counter;
        return o;
    }

    auto audio = parse_audio(opened->plaintext);
    if (!audio) return {};
    if (!same) {
        // A stream that has once been replaced never plays again in this run.
        if (!seen_.insert(opened->stream).second) return {};
    }
    if (!same || !(current_->address == from)) {  // another sender's lane
        stream_answers_ = {};
        stream_hellos_.clear();
        binding_.reset();
        features_ = 0;
    }
    current_ = Stream{opened->stream, opened->counter, from};
    return accept_audio(*audio, arrival);
}

Receiver::Outcome Receiver::extension(std::span<const std::uint8_t> plaintext,
                                      std::span<const std::uint8_t, nonce_size> nonce, const CipherKey& key,
                                      Instant arrival) {
    auto frame = parse_extension(plaintext);
    if (!frame || !sent_by_sender(*frame)) return {};
    Outcome o;
    if (const auto* offer = std::get_if<Offer>(&*frame)) {
        const std::uint16_t features = offer->features & (feature_repair | feature_sync);
        if (features == 0) return {};
        const auto request_frames = static_cast<std::uint16_t>(features & feature_repair ? request_max_frames : 0);
        const std::size_t n = write_accept({features, request_frames}, std::span(reply_).subspan(nonce_size));
        o.reply = std::span(reply_).first(seal_to_sender(key, nonce, reply_, n));
        o.proven = true;  // to the playing stream's own source
        binding_.emplace();
        std::memcpy(binding_->offer.data(), nonce.data(), nonce_size);
        binding_->accepted = arrival;
        features_ = features;
        return o;
    }
    if (!binding_ || !binding_->live(arrival)) return o;
    if (const auto* answer = std::get_if<ClockAnswer>(&*frame); answer && (features_ & feature_sync))
        o.clock_answer = *answer;
    if (const auto* point = std::get_if<TimelinePoint>(&*frame); point && (features_ & feature_sync))
        o.timeline = *point;
    // A repair counts only under an accept that still binds: the sender has its own rule for sending
    // them, and a repair outside it is no use to us.
    if (const auto* repair = std::get_if<Repair>(&*frame); repair && (features_ & feature_repair)) o.repair = *repair;
    return o;
}

const CipherKey* Receiver::stream_key() const {
    if (!current_) return nullptr;
    if (mode_ == Mode::key) return has_key_ ? &key_ : nullptr;
    if (mode_ == Mode::nearby)
        if (const Peers::Peer* peer = peers_.find(current_->address)) return &peer->key;
    return nullptr;
}

Receiver::Request Receiver::bound_frame(std::size_t n) {
    const CipherKey* key = stream_key();
    if (!key) return {};
    return {std::span(request_).first(seal_to_sender(*key, binding_->offer, request_, n)), current_->address};
}

Receiver::Request Receiver::repair_request(std::span<const RepairEntry> entries, Instant now) {
    if (entries.empty() || !repairing(now)) return {};
    return bound_frame(write_repair_request(entries, std::span(request_).subspan(nonce_size)));
}

Receiver::Request Receiver::clock_request(const ClockRequest& request, Instant now) {
    if (!syncing(now)) return {};
    return bound_frame(write_clock_request(request, std::span(request_).subspan(nonce_size)));
}

Receiver::Outcome Receiver::accept_audio(const Audio& audio, Instant arrival) {
    Outcome o;
    o.resumed = silent(arrival);
    last_audio_ = arrival;
    o.audio = audio;
    return o;
}

}  // namespace quillotone::net
