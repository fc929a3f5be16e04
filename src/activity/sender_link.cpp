#include "activity/sender_link.hpp"

#include <netdb.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text.hpp"
#include "net/link_timing.hpp"
#include "net/seal.hpp"
#include "net/sender_dispatch.hpp"

namespace quillotone::activity {

using namespace net;
namespace {

// Datagrams read in one pass: 300 passes a second read 19,200 a second, more than 100 KB/s of
// forged acknowledgements can bring.
constexpr int incoming_per_pass = 64;

// A stream this old whose receiver never took the offer plays as the wire format alone has it: unsynced.
constexpr auto offer_unanswered = std::chrono::seconds(3);

// Resolves `address` (a host name or an IP address) and connects to the first that accepts.
Status connect(UdpSocket& socket, std::string_view address) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    std::string host(address);
    const std::string port = std::to_string(receiver_port);
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return Error(::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);
    std::optional<Error> last;
    for (addrinfo* a = list; a; a = a->ai_next) {
        sockaddr_storage sa{};
        std::memcpy(&sa, a->ai_addr, a->ai_addrlen);
        auto endpoint = Endpoint::from_sockaddr(sa);
        if (!endpoint) continue;
        auto c = socket.connect(*endpoint);
        if (c) return {};
        last = c.error();
    }
    return last ? *last : Error("No address found for " + host);
}

}  // namespace

std::int64_t sender_ns(Instant t) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
#ifdef QUILLOTONE_CLOCK_SKEW
    struct Skew {
        double ppm = 0;
        double offset_ms = 0;
        std::int64_t base = 0;
    };
    static const Skew skew = [ns] {
        Skew k;
        k.base = ns;
        if (const char* v = std::getenv("QUILLOTONE_SKEW")) (void)std::sscanf(v, "%lf %lf", &k.ppm, &k.offset_ms);
        return k;
    }();
    return ns + static_cast<std::int64_t>(skew.offset_ms * 1e6 + static_cast<double>(ns - skew.base) * skew.ppm * 1e-6);
#else
    return ns;
#endif
}

SenderLink::SenderLink(const Run& run, std::size_t row, SendTarget target, CaptureTiming& timing, bool rejoins)
    : run_(run), row_(row), rejoins_(rejoins), target_(std::move(target)), timing_(timing), hello_(target_.prefix) {}

SenderLink::~SenderLink() { target_.key.wipe(); }

void SenderLink::open(Instant t) {
    auto bound = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
    if (!bound) return give_up(bound.error(), t);
    if (auto c = connect(*bound, target_.address); !c) return give_up(c, t);
    // The clock exchange wants the kernel's arrival stamps; without them, our own reading serves.
    if (auto nb = bound->set_nonblocking(true); !nb) return give_up(nb, t);
    (void)bound->set_timestamps(true);
    socket_ = std::move(*bound);
    start_round(t);
}

void SenderLink::start_round(Instant t) {
    phase_ = Phase::joining;
    attempts_ = 0;
    hello_sent_ = Instant{};
    hello_.renew();
    (void)t;
}

void SenderLink::give_up(Status why, Instant t) {
    // A receiver that streamed gets one round of hellos at once before it counts as given up.
    left_streaming_ = phase_ == Phase::streaming;
    phase_ = Phase::unavailable;
    error_ = std::move(why);
    retry_at_ = left_streaming_ ? t : t + rejoin_wait;
    offer_.reset();
    binding_.reset();
    features_ = 0;
    word_.reset();
    new_word_ = true;  // its need no longer counts
    *run_.remote(row_).lock() = control::Remote{};
}

void SenderLink::start_stream(const RunId& run_id, Instant t) {
    phase_ = Phase::streaming;
    retrying_ = false;
    streamed_ = true;
    left_streaming_ = false;
    error_ = {};
    run_id_ = run_id;
    randombytes_buf(stream_id_.data(), stream_id_.size());
    counter_ = 0;
    stream_start_ = last_hello_ = last_ack_ = t;
    offer_.reset();
    binding_.reset();
    features_ = request_frames_ = 0;
    word_.reset();
    ring_ = RepairRing{};
    points_sent_ = 0;
    *run_.remote(row_).lock() = control::Remote{};
}

void SenderLink::pass(Instant t) {
    switch (phase_) {
        case Phase::unavailable:
            if (t < retry_at_) return;
            if (!socket_) return open(t);
            start_round(t);
            // Once it streamed and went away, the first round is a rejoin; a receiver that never
            // answered stays "Unavailable" through its rounds.
            retrying_ = !left_streaming_;
            [[fallthrough]];
        case Phase::joining:
            take_returned(t);
            if (phase_ != Phase::joining) return;
            if (hello_sent_ == Instant{} || t - hello_sent_ >= handshake_wait) {
                if (attempts_ == handshake_attempts) return give_up(Error("Computer unavailable"), t);
                ++attempts_;
                hello_sent_ = t;
                (void)send(hello_.bytes(), t);
            }
            return;
        case Phase::streaming:
            if (t - last_hello_ >= keep_alive) {
                hello_.renew();
                if (!send(hello_.bytes(), t)) return;
                last_hello_ = t;
                send_offer();
            }
            take_returned(t);
            if (phase_ != Phase::streaming) return;
            control_request();
            if (std::chrono::floor<std::chrono::seconds>(t - last_ack_) > ack_timeout)
                give_up(Error("Receiver disconnected"), t);
            return;
    }
}

bool SenderLink::send(std::span<const std::uint8_t> datagram, Instant t) {
    auto s = socket_->send(datagram);
    if (s || phase_ != Phase::streaming) return s.ok();
    give_up(s, t);
    return false;
}

// Everything that waits, up to a bound: answers to hellos that a stranger forged from our address
// come beside the receiver's own, and reading one a pass would let them fill the socket's buffer
// until ours is lost there.
void SenderLink::take_returned(Instant t) {
    if (!socket_) return;
    for (int i = 0; i < incoming_per_pass; ++i) {
        auto r = socket_->receive(incoming_);
        if (r.outcome != UdpSocket::Outcome::datagram) return;
        guard_.datagram();
        const auto datagram = std::span(incoming_).first(r.size);
        if (phase_ == Phase::joining) {
            if (auto id = open_ack(target_.key, hello_.bytes(), datagram)) return start_stream(*id, t);
            continue;
        }
        if (phase_ != Phase::streaming) return;
        const Offers offers{offer_ ? &*offer_ : nullptr, binding_ && binding_->live(t) ? &binding_->offer : nullptr};
        const ReturnedFrame frame = classify_returned(target_.key, hello_.bytes(), run_id_, datagram, offers);
        switch (frame.kind) {
            case Returned::ack: last_ack_ = t; break;
            // Only the receiver can answer our current hello: a new run id is a receiver that started
            // anew, and a new stream to it plays at once.
            case Returned::restarted:
                if (!rejoins_) break;
                start_stream(frame.run_id, t);
                return;
            case Returned::accept: bind(frame.accept.features, frame.accept.request_frames, t); break;
            case Returned::repair_request: {
                Nonce nonce;
                std::memcpy(nonce.data(), datagram.data(), nonce_size);
                if (!guard_.repair_request(nonce)) break;
                // A request bound to the current offer says that it was accepted, with what the
                // last accept took (without one: what the request is for).
                if (frame.to_current)
                    bind(features_ ? features_ : feature_repair, request_frames_ ? request_frames_ : request_max_frames, t);
                if (features_ & feature_repair) answer(frame.request, t);
                break;
            }
            case Returned::clock_request:
                if (!guard_.clock_request(frame.clock.t1, t)) break;
                if (frame.to_current) bind(features_ ? features_ : feature_sync, request_frames_, t);
                answer_clock(frame.clock, r.arrival.value_or(t));
                break;
            case Returned::control: control_reply(datagram); break;
            case Returned::ignored: break;
        }
    }
}

int SenderLink::wake_fd(Instant t) { return socket_ && phase_ != Phase::unavailable && guard_.socket_wakes(t) ? socket_->fd() : -1; }

// The offer of loss repair and sync, with each keep-alive and after the first block: the receiver
// takes it only from a stream that plays. A failed send is offered again with the next keep-alive.
void SenderLink::send_offer() {
    if (counter_ == 0) return;
    const std::size_t n =
        write_offer({feature_repair | feature_sync, ring_.history_frames()}, std::span(packet_).subspan(nonce_size));
    const std::size_t length = seal_to_receiver(target_.key, run_id_, stream_id_, counter_, packet_, n);
    ++counter_;
    offer_.emplace();
    std::memcpy(offer_->data(), packet_.data(), nonce_size);
    (void)socket_->send(std::span(packet_).first(length));
}

// The receiver accepted the current offer: its frames bound to it are answered for a while.
void SenderLink::bind(std::uint16_t taken, std::uint16_t frames, Instant t) {
    binding_ = Binding{*offer_, t};
    features_ = taken;
    request_frames_ = frames;
}

// The request's instants and ours, the last taken as late as can be; the receiver's word on D.
void SenderLink::answer_clock(const ClockRequest& request, Instant arrived) {
    if (!(features_ & feature_sync)) return;
    word_ = Word{request.need_us, request.scheduled};
    word_at_ = arrived;
    new_word_ = true;
    ClockAnswer a{request.t1, static_cast<std::uint64_t>(sender_ns(arrived)), 0};
    a.t3 = static_cast<std::uint64_t>(sender_ns(now()));
    const std::size_t n = write_clock_answer(a, std::span(packet_).subspan(nonce_size));
    const std::size_t length = seal_to_receiver(target_.key, run_id_, stream_id_, counter_, packet_, n);
    ++counter_;
    (void)socket_->send(std::span(packet_).first(length));  // a lost answer is one exchange fewer
}

std::optional<SenderLink::Word> SenderLink::word(Instant t) const {
    if (phase_ != Phase::streaming || !word_ || !(features_ & feature_sync) || t - word_at_ > extension_binding_lifetime)
        return std::nullopt;
    return word_;
}

ReceiverRow SenderLink::row(Instant t) const {
    ReceiverRow r{row_, text::shown(target_.name), target_.code, ReceiverState::joining, 0};
    switch (phase_) {
        case Phase::unavailable: r.state = ReceiverState::unavailable; return r;
        case Phase::joining:
            if (retrying_) r.state = ReceiverState::unavailable;
            return r;
        case Phase::streaming: break;
    }
    if (auto w = word(t)) {
        r.need_us = w->need_us;
        if (w->need_us > DelayChoice::highest_us)
            r.state = ReceiverState::on_its_own;
        else if (w->scheduled)
            r.state = ReceiverState::in_sync;
    } else if (!(features_ & feature_sync) && t - stream_start_ >= offer_unanswered) {
        r.state = ReceiverState::unscheduled;
    }
    return r;
}

void CaptureTiming::add(const Block& block, Instant t) {
    if (block.captured == Instant{}) return;
    (void)timeline.add(block.position, sender_ns(block.captured));
    const bool restarted = timeline.fits() != fits;
    if (!restarted && point && t - point_at < point_every) return;
    fits = timeline.fits();
    point_at = t;
    const double ppb = std::clamp(timeline.rate_ppm() * 1000.0, -1e6, 1e6);
    point = TimelinePoint{block.position, static_cast<std::int32_t>(std::lround(ppb)),
                          static_cast<std::uint64_t>(timeline.instant_of(block.position)), delays.delay_us(t)};
    ++points;
}

// The capture's latest timeline point, once, to a receiver that takes the schedule; a new receiver
// gets the latest at once.
void SenderLink::timeline_due(const Block&, Instant t) {
    if (!timing_.point || points_sent_ == timing_.points) return;
    if (!(features_ & feature_sync) || !binding_ || !binding_->live(t)) return;
    points_sent_ = timing_.points;
    const std::size_t n = write_timeline(*timing_.point, std::span(packet_).subspan(nonce_size));
    const std::size_t length = seal_to_receiver(target_.key, run_id_, stream_id_, counter_, packet_, n);
    ++counter_;
    (void)socket_->send(std::span(packet_).first(length));
}

// Sends again what the request asks for and the ring still has, each entry's kept frames as one
// repair (a run broken by a block no longer kept as two), under the next counter, while the
// allowance lasts. A request larger than its accept allows is dropped whole.
void SenderLink::answer(const RepairRequest& request, Instant t) {
    std::uint32_t asked = 0;
    for (const RepairEntry& e : request.used()) asked += e.frames;
    if (asked > request_frames_) return;
    for (const RepairEntry& e : request.used()) {
        std::uint32_t start = 0;
        std::size_t samples = 0;
        ring_.find(e, [&](std::uint32_t position, std::span<const float> piece) {
            if (samples > 0 && position != static_cast<std::uint32_t>(start + samples / 2)) {
                send_repair(start, samples, t);
                samples = 0;
            }
            if (samples == 0) start = position;
            std::copy(piece.begin(), piece.end(), gathered_.begin() + static_cast<std::ptrdiff_t>(samples));
            samples += piece.size();
        });
        if (samples > 0) send_repair(start, samples, t);
    }
}

void SenderLink::send_repair(std::uint32_t position, std::size_t samples, Instant t) {
    if (!repairs_.allow(t, static_cast<int>(samples / 2))) return;
    const std::size_t n = write_repair(position, std::span(gathered_).first(samples), std::span(packet_).subspan(nonce_size));
    const std::size_t length = seal_to_receiver(target_.key, run_id_, stream_id_, counter_, packet_, n);
    ++counter_;
    (void)socket_->send(std::span(packet_).first(length));  // a lost repair may be asked again
}

void SenderLink::control_reply(std::span<const std::uint8_t> datagram) {
    if (!target_.remote) return;
    bool replied = false;
    if (auto r = run_.remote(row_).try_lock()) replied = r->reply(target_.key, datagram, now());
    if (replied) run_.wake();  // the window shows the receiver's settings
}

// The control request due, if any, sealed and sent; wakes the window when the receiver has just
// been given up on. None goes out before the first audio packet.
void SenderLink::control_request() {
    if (!target_.remote || counter_ == 0) return;
    bool gave_up = false;
    if (auto r = run_.remote(row_).try_lock()) {
        const bool was_unavailable = r->unavailable;
        auto request = r->next(stream_id_, counter_, now());
        gave_up = r->unavailable && !was_unavailable;
        if (request) {
            std::memcpy(packet_.data(), request->data(), request->size());
            std::size_t n = seal(target_.key, packet_, request->size(), run_id_);
            (void)socket_->send(std::span(packet_).first(n));  // a failed request is asked again
            ++counter_;
        }
    }
    if (gave_up) run_.wake();
}

void SenderLink::send_block(const Block& block, Instant t) {
    if (phase_ != Phase::streaming) return;
    std::size_t n = seal_audio(target_.key, run_id_, stream_id_, counter_, block, packet_);
    if (!send(std::span(packet_).first(n), t)) return;
    ring_.keep(block);
    if (++counter_ == 1) send_offer();
    timeline_due(block, t);
}

}  // namespace quillotone::activity
