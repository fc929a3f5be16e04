#include "activity/sender_loop.hpp"

#include <netdb.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/realtime.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/udp.hpp"
#include "state/settings.hpp"
#include "net/input.hpp"
#include "net/key.hpp"
#include "net/nearby/check_code.hpp"
#include "net/nearby/derive.hpp"
#include "net/link_timing.hpp"
#include "net/packets.hpp"
#include "net/repair_ring.hpp"
#include "net/sync_delay.hpp"
#include "net/timeline.hpp"
#include "net/seal.hpp"
#include "net/sender_dispatch.hpp"
#include "platform/platform.hpp"

namespace quillotone::activity {

using namespace net;
namespace {

// The sender's clock as its receivers see it, in ns: the monotonic clock, or with QUILLOTONE_SKEW
// ("PPM OFFSET_MS", read once) in a build with QUILLOTONE_CLOCK_SKEW, one that runs that many parts
// per million fast and starts that far ahead, so that tests see two computers' clocks apart.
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

// A timeline point this often: the receiver's schedule follows D's ramp in steps of a quarter of a
// millisecond.
constexpr auto point_every = std::chrono::milliseconds(250);

// Datagrams read between two blocks: 300 passes a second read 19,200 a second, more than 100 KB/s of
// forged acknowledgements can bring.
constexpr int incoming_per_pass = 64;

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

// The capture thread and what it ended with.
struct Capture {
    std::thread thread;
    std::atomic<bool> done{false};
    bool crashed = false;
    Status result;
};

// Says hello until the receiver acknowledges it: the receiver's run id, or "Computer unavailable".
Result<RunId> handshake(UdpSocket& socket, const Hello& hello, const CipherKey& key) {
    if (auto t = socket.set_timeout(handshake_wait); !t) return t.error();
    std::array<std::uint8_t, 100> small;
    for (int attempt = 0; attempt < handshake_attempts; ++attempt) {
        if (auto s = socket.send(hello.bytes()); !s) return s.error();
        auto r = socket.receive(small);
        if (r.outcome != UdpSocket::Outcome::datagram) continue;
        if (auto id = open_ack(key, hello.bytes(), std::span(small).first(r.size))) return *id;
    }
    return Error("Computer unavailable");
}

// The nearby computer that answered is the one the next send goes to: its key and its address
// together, or neither.
Status remember_target(const Remember& remember) {
    settings::Batch batch(remember.home);
    if (auto w = batch.add("target", hex::encode(remember.device.public_key)); !w) return w;
    if (auto w = batch.add("hint", remember.device.ip().to_string()); !w) return w;
    return batch.commit();
}

// Captures the system mix into `input` on a thread of its own until the run stops or capture
// fails; `capture.done` says when it has ended.
void start_capture(Capture& capture, const Run& run, std::shared_ptr<Input> input) {
    capture.thread = spawn([&capture, run_clone = run.clone(), input = std::move(input)]() mutable {
        try {
            platform::CaptureTarget target{
                [input](std::uint32_t rate) { input->set_source_rate(rate); },
                [input](const float* samples, std::size_t count, unsigned channels, Instant captured) {
                    input->capture(samples, count, channels, captured);
                }};
            input.reset();  // the target's copies own the adapter now
            capture.result = platform::capture([&run_clone] { return run_clone.running(); }, std::move(target));
        } catch (...) {
            capture.crashed = true;
        }
        capture.done = true;
    });
}

// One stream's link to its receiver once the handshake is done: its keys and counters, its timers,
// and the steps of one pass of the loop. A second kind of datagram coming back is a case of
// `take_returned`; a second receiver is a second Link.
struct Link {
    const Run& run;
    UdpSocket& socket;
    const CipherKey& key;
    Hello& hello;
    const RunId run_id;
    const bool remote;  // a nearby stream from the window: drive the remote-settings client
    StreamId stream_id{};
    std::uint64_t counter = 0;  // audio packets, control requests and extension frames together
    Instant last_hello, last_ack;
    // Loss repair: the offer sent last, the one the receiver accepted, and the blocks it can ask for.
    std::optional<Nonce> offer;
    std::optional<Binding> binding;
    std::uint16_t request_frames = 0;  // the accept's: the most one request may ask for
    std::uint16_t features = 0;        // what the receiver took
    // Sync: when each position was captured, and the delay D at which the receiver plays it.
    Timeline timeline;
    DelayChoice delays;
    Instant last_point{};
    std::uint32_t fits = 0;
    RepairRing ring;
    RepairAllowance repairs;
    std::array<float, block_capacity> gathered{};  // one entry's frames, gathered from the blocks kept
    std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(1400);
    std::vector<std::uint8_t> incoming = std::vector<std::uint8_t>(32768);

    Link(const Run& r, UdpSocket& s, const CipherKey& k, Hello& h, const RunId& id, bool with_remote)
        : run(r), socket(s), key(k), hello(h), run_id(id), remote(with_remote) {
        randombytes_buf(stream_id.data(), stream_id.size());
        last_hello = last_ack = now();
    }

    // The hello again, with a new nonce, once a keep-alive interval has passed.
    Status keep_alive_due(Instant t) {
        if (t - last_hello < keep_alive) return {};
        hello.renew();
        if (auto s = socket.send(hello.bytes()); !s) return s;
        last_hello = t;
        send_offer();
        return {};
    }

    // The offer of loss repair, with each keep-alive and after the first block: the receiver takes
    // it only from a stream that plays. A failed send is offered again with the next keep-alive.
    void send_offer() {
        if (counter == 0) return;
        const std::size_t n =
            write_offer({feature_repair | feature_sync, ring.history_frames()}, std::span(packet).subspan(nonce_size));
        const std::size_t length = seal_to_receiver(key, run_id, stream_id, counter, packet, n);
        ++counter;
        offer.emplace();
        std::memcpy(offer->data(), packet.data(), nonce_size);
        (void)socket.send(std::span(packet).first(length));
    }

    // Everything that waits, up to a bound: answers to hellos that a stranger forged from our address
    // come beside the receiver's own, and reading one a pass would let them fill the socket's buffer
    // until ours is lost there.
    void take_returned() {
        for (int i = 0; i < incoming_per_pass; ++i) {
            auto r = socket.receive(incoming);
            if (r.outcome != UdpSocket::Outcome::datagram) return;
            const auto datagram = std::span(incoming).first(r.size);
            const Instant t = now();
            const Offers offers{offer ? &*offer : nullptr, binding && binding->live(t) ? &binding->offer : nullptr};
            const ReturnedFrame frame = classify_returned(key, hello.bytes(), run_id, datagram, offers);
            switch (frame.kind) {
                case Returned::ack: last_ack = t; break;
                case Returned::accept: bind(frame.accept.features, frame.accept.request_frames, t); break;
                case Returned::repair_request:
                    // A request bound to the current offer says that it was accepted.
                    if (frame.to_current)
                        bind(features | feature_repair, request_frames ? request_frames : request_max_frames, t);
                    answer(frame.request, t);
                    break;
                case Returned::clock_request:
                    if (frame.to_current) bind(features | feature_sync, request_frames, t);
                    answer_clock(frame.clock, r.arrival.value_or(t));
                    break;
                case Returned::control: control_reply(datagram); break;
                case Returned::ignored: break;
            }
        }
    }

    // The receiver accepted the current offer: repair requests bound to it are answered for a while.
    void bind(std::uint16_t taken, std::uint16_t frames, Instant t) {
        binding = Binding{*offer, t};
        features = taken;
        request_frames = frames;
    }

    // The request's instants and ours, the last taken as late as can be; the receiver's word on D.
    void answer_clock(const ClockRequest& request, Instant arrived) {
        if (!(features & feature_sync)) return;
        delays.need(request.need_us, request.scheduled, arrived);
        ClockAnswer a{request.t1, static_cast<std::uint64_t>(sender_ns(arrived)), 0};
        a.t3 = static_cast<std::uint64_t>(sender_ns(now()));
        const std::size_t n = write_clock_answer(a, std::span(packet).subspan(nonce_size));
        const std::size_t length = seal_to_receiver(key, run_id, stream_id, counter, packet, n);
        ++counter;
        (void)socket.send(std::span(packet).first(length));  // a lost answer is one exchange fewer
    }

    // The timeline point a few times a second, and at once when the fit began anew (the capture
    // restarted) or D moves.
    void timeline_due(const Block& block, Instant t) {
        if (block.captured == Instant{}) return;
        (void)timeline.add(block.position, sender_ns(block.captured));
        if (!(features & feature_sync) || !binding || !binding->live(t)) return;
        const bool restarted = timeline.fits() != fits;
        if (!restarted && t - last_point < point_every) return;
        fits = timeline.fits();
        last_point = t;
        const double ppb = std::clamp(timeline.rate_ppm() * 1000.0, -1e6, 1e6);
        const TimelinePoint point{block.position, static_cast<std::int32_t>(std::lround(ppb)),
                                  static_cast<std::uint64_t>(timeline.instant_of(block.position)), delays.delay_us(t)};
        const std::size_t n = write_timeline(point, std::span(packet).subspan(nonce_size));
        const std::size_t length = seal_to_receiver(key, run_id, stream_id, counter, packet, n);
        ++counter;
        (void)socket.send(std::span(packet).first(length));
    }

    // Sends again what the request asks for and the ring still has, each entry's kept frames as one
    // repair (a run broken by a block no longer kept as two), under the next counter, while the
    // allowance lasts. A request larger than its accept allows is dropped whole.
    void answer(const RepairRequest& request, Instant t) {
        std::uint32_t asked = 0;
        for (const RepairEntry& e : request.used()) asked += e.frames;
        if (asked > request_frames) return;
        for (const RepairEntry& e : request.used()) {
            std::uint32_t start = 0;
            std::size_t samples = 0;
            ring.find(e, [&](std::uint32_t position, std::span<const float> piece) {
                if (samples > 0 && position != start + samples / 2) {
                    send_repair(start, samples, t);
                    samples = 0;
                }
                if (samples == 0) start = position;
                std::copy(piece.begin(), piece.end(), gathered.begin() + static_cast<std::ptrdiff_t>(samples));
                samples += piece.size();
            });
            if (samples > 0) send_repair(start, samples, t);
        }
    }

    void send_repair(std::uint32_t position, std::size_t samples, Instant t) {
        if (!repairs.allow(t, static_cast<int>(samples / 2))) return;
        const std::size_t n = write_repair(position, std::span(gathered).first(samples), std::span(packet).subspan(nonce_size));
        const std::size_t length = seal_to_receiver(key, run_id, stream_id, counter, packet, n);
        ++counter;
        (void)socket.send(std::span(packet).first(length));  // a lost repair may be asked again
    }

    void control_reply(std::span<const std::uint8_t> datagram) {
        if (!remote) return;
        bool replied = false;
        if (auto r = run.remote().try_lock()) replied = r->reply(key, datagram, now());
        if (replied) run.wake();  // the window shows the receiver's settings
    }

    // The control request due, if any, sealed and sent; wakes the window when the receiver has just
    // been given up on. None goes out before the first audio packet.
    void control_request() {
        if (!remote || counter == 0) return;
        bool gave_up = false;
        if (auto r = run.remote().try_lock()) {
            const bool was_unavailable = r->unavailable;
            auto request = r->next(stream_id, counter, now());
            gave_up = r->unavailable && !was_unavailable;
            if (request) {
                std::memcpy(packet.data(), request->data(), request->size());
                std::size_t n = seal(key, packet, request->size(), run_id);
                (void)socket.send(std::span(packet).first(n));  // a failed request is asked again
                ++counter;
            }
        }
        if (gave_up) run.wake();
    }

    bool receiver_gone(Instant t) const { return std::chrono::floor<std::chrono::seconds>(t - last_ack) > ack_timeout; }

    Status send_block(const Block& block) {
        std::size_t n = seal_audio(key, run_id, stream_id, counter, block, packet);
        if (auto s = socket.send(std::span(packet).first(n)); !s) return s;
        ring.keep(block);
        if (++counter == 1) send_offer();
        timeline_due(block, now());
        return {};
    }
};

}  // namespace

Status send(Run run, std::string_view host, std::string_view key_text) {
    auto key = net::key(key_text);
    if (!key) return key.error();
    std::uint8_t prefix[hello_pairing_prefix_size];
    std::memcpy(prefix, hello_pairing_magic.data(), hello_pairing_prefix_size);
    return stream(std::move(run), host, host, prefix, *key, std::nullopt).status;
}

StreamEnd send_to(Run run, const nearby::Device& device, const std::filesystem::path& home) {
    auto agreement = nearby::client(device.public_key);
    if (!agreement) return Error("Invalid device");
    return stream(std::move(run), device.ip().to_string(), device.name, agreement->prefix, agreement->key,
                  Remember{home, device});
}

StreamEnd stream(Run run, std::string_view address, std::string_view name, std::span<const std::uint8_t> prefix,
                 CipherKey key, const std::optional<Remember>& remember) {
    auto bound = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
    if (!bound) return bound.error();
    UdpSocket socket = std::move(*bound);
    if (auto c = connect(socket, address); !c) return c;

    run.status(Phase::connecting, "Connecting");
    Hello hello(prefix);
    auto run_id = handshake(socket, hello, key);
    if (!run_id) return run_id.error();

    *run.remote().lock() = control::Remote{};
    if (!run.running()) return {};
    if (remember)
        if (auto w = remember_target(*remember); !w) return w;

    auto [input, blocks] = Input::create();
    Capture capture;
    start_capture(capture, run, std::make_shared<Input>(std::move(input)));

    Link link(run, socket, key, hello, *run_id, remember.has_value());
    if (remember) *run.peer_code().lock() = nearby::check_code(remember->device.public_key);
    *run.peer_name().lock() = text::shown(name);
    // Cleared however this ends, an exception included: the code and the name show only while sending.
    struct ClearPeer {
        const Run& run;
        ~ClearPeer() {
            run.peer_code().lock()->clear();
            run.peer_name().lock()->clear();
        }
    } clear_peer{run};
    run.status(Phase::sending, "Sending to " + text::shown(name));
    if (auto rt = platform::make_realtime(network_priority); !rt) run.log("Running without real-time priority: " + rt.error().report());

    Status result;
    if (auto nb = socket.set_nonblocking(true); !nb) result = nb;
    // The clock exchange wants the kernel's arrival stamps; without them, our own reading serves.
    (void)socket.set_timestamps(true);
    Block block;
    while (result.ok() && run.running() && !capture.done) {
        if (result = link.keep_alive_due(now()); !result) break;
        link.take_returned();
        link.control_request();
        if (link.receiver_gone(now())) {
            result = Error("Receiver disconnected");
            break;
        }
        // Woken by what comes back too: a repair request is answered at once, not after the next block.
        if (blocks.wait(block, block_wait, socket.fd()) == BlockReceiver::Wait::block) result = link.send_block(block);
    }

    run.stop();
    capture.thread.join();
    key.wipe();
    if (capture.crashed) return {Error("Capture failed"), StreamEnd::Cause::capture};
    if (!capture.result) return {capture.result, StreamEnd::Cause::capture};
    return result;
}

}  // namespace quillotone::activity
