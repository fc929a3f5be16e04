#include "activity/receive_loop.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/neighbours.hpp"
#include "base/rate.hpp"
#include "base/realtime.hpp"
#include "base/spawn.hpp"
#include "base/udp.hpp"
#include "activity/control_server.hpp"
#include "activity/playback.hpp"
#include "activity/receive_status.hpp"
#include "activity/repair_room.hpp"
#include "net/link_timing.hpp"
#include "net/receiver_dispatch.hpp"
#include "net/repair_asker.hpp"
#include "net/sync_client.hpp"
#include "net/sync_delay.hpp"
#include "platform/platform.hpp"

namespace quillotone::activity {

using namespace net;

namespace {

constexpr int receive_buffer_bytes = 1 << 20;
// A full block's time: a lost one shows when the next arrives, about this much later.
constexpr double block_ms = 1000.0 * static_cast<double>(block_capacity / 2) / wire_rate;
// A change of D in force is logged when it moved this much since the last line, at most 10 a second:
// a ramp leaves a line every 50 µs of it, a still D none.
constexpr std::uint32_t delay_note_us = 50;
constexpr auto delay_note_every = std::chrono::milliseconds(100);
constexpr int send_buffer_bytes = 1 << 20;  // capped by net.core.wmem_max, as the receive buffer

// A flood never lets the receive loop block, and a real-time thread that never blocks meets the
// CPU-time limit that RealtimeKit requires and sound libraries set (RLIMIT_RTTIME), which ends the
// program. A stream's datagrams come 300 a second; 1,024 within 100 ms are a flood, and a sleep of
// 50 µs restarts the count at the cost of a few datagrams' room in the buffer.
class FloodGuard {
public:
    explicit FloodGuard(Instant start) : burst_start_(start) {}
    void received(std::size_t datagrams, Instant arrival) {
        burst_ += static_cast<std::uint32_t>(datagrams);
        if (burst_ < burst) return;
        if (arrival - burst_start_ < Millis(100)) std::this_thread::sleep_for(std::chrono::microseconds(50));
        burst_ = 0;
        burst_start_ = now();
    }

private:
    static constexpr std::uint32_t burst = 1024;
    std::uint32_t burst_ = 0;
    Instant burst_start_;
};

// Sends the receive loop's answers, never waiting for room in the send buffer (the loop must not
// block). Answers to sources that proved nothing go out only to a neighbour the system knows, or,
// for an address it has yet to resolve, at most 100 a second: answers to made-up addresses of the
// local network wait seconds in the kernel for a resolution that never comes, charged to this
// socket, and 100 a second of them stay well within its send buffer (about 230 kB of the at least
// 425 kB the system allows), so the answers to real senders always find room.
class Answers {
public:
    explicit Answers(UdpSocket& socket) : socket_(socket), neighbours_(socket.fd()) {}
    void send(std::span<const std::uint8_t> reply, bool proven, const UdpSocket::Received& to, Instant now) {
        if (!proven && !neighbours_.known(to.from.ip, to.interface) && !unresolved_.allow(now)) return;
        (void)socket_.send_to_now(reply, to.from);
    }

private:
    UdpSocket& socket_;
    Neighbours neighbours_;
    RateBucket<50, 10'000> unresolved_;  // 100 a second
};

// Pushes a packet's audio into the engine and says "Playing from" when it should. The one ordering
// that matters: the playback layer replaces the engine before it says that the output is missing,
// and the missing output is read here before the push, so an engine primed after that has an output
// playing it again, and the status may say so. While nothing arrives, the loop checks the same from
// the engine's rendering (`output_back`).
// The holes the engine could still take real audio for, as the asker reads them.
struct MissingNow {
    std::array<Missing, engine::HoleLog::kept> list{};
    std::size_t count = 0;
};

MissingNow missing_of(const engine::Engine& engine) {
    MissingNow m;
    const auto open = engine.open_holes();
    // A render reads its whole span at once: a frame may be read up to one render before its place in
    // the queue says.
    for (const auto& h : open.list())
        m.list[m.count++] = {h.position, h.frames, static_cast<double>(h.deadline) / 48.0 - engine.render_ms()};
    return m;
}

// Returns the holes open after the push when `repairing`: one look under the lock that was taken anyway.
MissingNow push_audio(const Run& run, ReceiveStatus& status, const Receiver::Outcome& out, const Endpoint& from,
                      Instant arrival, bool repairing) {
    const bool no_output = status.output_missing();
    if (out.resumed && !no_output) status.playing_from(from.ip);
    bool primed = false;
    MissingNow missing;
    {
        auto engine = run.engine().lock();
        (*engine)->push(out.audio->position, out.audio->payload, arrival);
        primed = (*engine)->primed();
        if (repairing) missing = missing_of(**engine);
    }
    if (no_output && primed) status.playing_from(from.ip);
    return missing;
}

// Lost audio that came again: into the engine, and the round trip it took to the asker.
void take_repair(const Run& run, const net::Repair& repair, RepairAsker& asker, Instant arrival) {
    engine::Engine::Repair done;
    {
        auto engine = run.engine().lock();
        done = (*engine)->repair(repair.position, repair.payload);
    }
    // A repair that came too late tells of the round trip too: the next asks leave it more time.
    if (done == engine::Engine::Repair::filled || done == engine::Engine::Repair::too_late)
        asker.arrived(repair.position, arrival);
}

// Whether the engine plays the stream on its schedule now.
bool on_schedule(const engine::Engine& engine) { return engine.in_schedule(); }

// The engine plays on `line` from now on, or, without one, as its queue says. The user's speaker
// delay comes off the line: what the speakers hold back after the sound server has played it.
void follow(engine::Engine& engine, const std::optional<DueLine>& line, int speaker_ms) {
    if (!line) {
        if (engine.schedule()) engine.clear_schedule();
        return;
    }
    engine.set_schedule({line->position, line->due - std::chrono::milliseconds(speaker_ms), line->frame_ns});
}

// The line the engine is to follow: the clock locked and a timeline point in, and a D that covers
// what this receiver needs, within what a sender may choose. A receiver that needs more plays as
// its queue says, unsynced. One that plays on the line already keeps it while D still covers the
// latest arrival without the need's margin: a late block's worth of need more is ramped into D,
// not a leap out of the schedule and back.
std::optional<DueLine> schedulable(const SyncClient& sync, std::uint32_t need_us, bool following) {
    auto line = sync.due_line();
    if (!line || need_us == 0 || need_us > DelayChoice::highest_us) return std::nullopt;
    const std::uint32_t leeway = 500 + (following ? static_cast<std::uint32_t>(SyncClient::need_margin_ns / 1000) : 0);
    if (line->delay_us + leeway < need_us) return std::nullopt;  // the sender raises D first
    return line;
}

bool output_back(const Run& run, const ReceiveStatus& status) {
    return status.output_missing() && (*run.engine().lock())->rendered();
}

}  // namespace

Status receive(Run run, net::Source source) {
    // A selection saved under the other sound-server backend, in the form the outputs are listed in,
    // so that a controlling sender sees it selected.
    {
        auto output = run.output().lock();
        *output = platform::listed_id(*output);
    }
    run.start_engine();
    auto status = std::make_shared<ReceiveStatus>(run.clone());
    std::thread playing = spawn([run = run.clone(), status] {
        playback(run, [&](std::string_view text) { status->output_lost(text); });
    });
    Status result = receive_loop(run.clone(), std::move(source), *status);
    run.stop();
    playing.join();
    return result;
}

Status receive_loop(Run run, net::Source source, ReceiveStatus& status) {
    if (auto rt = platform::make_realtime(network_priority); !rt) run.log("Running without real-time priority: " + rt.error().report());
    auto socket = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), receiver_port});
    if (!socket) return Error("Cannot listen on UDP port " + std::to_string(receiver_port), socket.error());
    if (auto s = socket->set_timeout(receive_wait); !s) return s.error();
    // Room for a few hundred milliseconds of datagrams, so that a burst of other traffic loses none
    // of the stream's; the system caps it (net.core.rmem_max) without telling.
    (void)socket->set_receive_buffer(receive_buffer_bytes);
    (void)socket->set_send_buffer(send_buffer_bytes);
    if (auto s = socket->set_packet_info(true); !s) return s.error();
    // The clock exchange and the need for D place arrivals by the kernel's stamps where it gives them.
    (void)socket->set_timestamps(true);

    const Instant start = now();
    auto receiver = Receiver::create(std::move(source), RunIds{}, start);
    if (!receiver) return receiver.error();

    std::optional<ControlServer> server;
    if (receiver->mode() == Receiver::Mode::nearby) {
        auto handle = socket->duplicate();
        if (!handle) return handle.error();
        server.emplace(run.clone(), std::move(*handle));
    }

    Instant last_report = start;
    FloodGuard flood(start);
    Answers answers(*socket);
    RepairAsker asker;
    // Asks for the holes open now that are due, if the playing stream takes requests.
    const auto ask = [&](const MissingNow& missing, Instant t) {
        const auto entries = asker.due(std::span(missing.list).first(missing.count), t, request_max_frames);
        if (auto request = receiver->repair_request(entries, t); !request.datagram.empty())
            (void)socket->send_to_now(request.datagram, request.to);
    };
    std::chrono::microseconds waiting = receive_wait;
    SyncClient sync;
    std::uint32_t need_us = 0;       // what the sender is told: with room for repairs where they count
    std::uint32_t play_need_us = 0;  // what playing on the schedule needs at all
    RepairRoom repair_room;
    bool scheduled_now = false;
    std::uint32_t noted_delay_us = 0;  // 0: not in sync
    Instant noted_at{};
    std::optional<DueLine> followed;
    int speaker_ms = *run.speaker_delay_ms().lock();  // before the loop: it may wait
    int followed_speaker_ms = speaker_ms;
    SyncView shown_sync;
    // The engine's schedule, whenever what it rests on changed.
    const auto reschedule = [&] {
        auto line = receiver->syncing(now()) ? schedulable(sync, play_need_us, followed.has_value()) : std::nullopt;
        if (line == followed && speaker_ms == followed_speaker_ms) return;
        followed = line;
        followed_speaker_ms = speaker_ms;
        follow(**run.engine().lock(), line, speaker_ms);
    };
    // Shown with the link's next update (the status thread wakes the window each second); a view the
    // window holds just now is written at the next look.
    const auto show_sync = [&](const SyncView& view) {
        if (view == shown_sync) return;
        if (auto shown = run.sync().try_lock()) {
            *shown = view;
            shown_sync = view;
        }
    };
    // The D in force, logged when it changes, with the instant on the wall clock: what plays when can
    // be read back from the log alone.
    const auto note_delay = [&](Instant t) {
        const std::uint32_t in_force = scheduled_now && followed ? followed->delay_us : 0;
        const std::uint32_t moved = in_force > noted_delay_us ? in_force - noted_delay_us : noted_delay_us - in_force;
        if (moved == 0 || ((in_force != 0) == (noted_delay_us != 0) && moved < delay_note_us)) return;
        if (t - noted_at < delay_note_every) return;
        const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
        if (!status.delay_changed(in_force, wall.count())) return;  // the queue was full: next time
        noted_delay_us = in_force;
        noted_at = t;
    };
    // The next clock request when it is due, with what this receiver needs D to be.
    const auto exchange = [&](Instant t) {
        if (!receiver->syncing(t)) {
            if (followed) reschedule();
            scheduled_now = false;
            show_sync({});
            note_delay(t);
            return;
        }
        note_delay(t);
        if (!sync.request_due(t)) return;
        double output_ms = 0, render_ms = 0;
        bool scheduled = false;
        {
            auto engine = run.engine().lock();
            output_ms = (*engine)->output_delay_ms();
            render_ms = (*engine)->render_ms();
            scheduled = on_schedule(**engine);
        }
        // The user's speaker delay: the last one read when the window holds the lock just now.
        if (auto d = run.speaker_delay_ms().try_lock()) speaker_ms = *d;
        const double repair_ms = repair_room.ms(t, receiver->repairing(t), block_ms, asker.reach_ms(), render_ms);
        const auto output_ns = static_cast<std::int64_t>(output_ms * 1e6);
        const std::int64_t speaker_ns = static_cast<std::int64_t>(speaker_ms) * 1'000'000;
        // A stream's first seconds need a margin more, unless D covers it without: a receiver that
        // joins rooms already playing takes their D as it is, rather than moving them all.
        const std::uint32_t settled_us = sync.need_us(output_ns, speaker_ns, 0, false);
        const auto line = sync.due_line();
        const bool covered = settled_us != 0 && line && line->delay_us + 500 >= settled_us;
        const bool start_margin = !followed && !covered;
        need_us = sync.need_us(output_ns, speaker_ns, static_cast<std::int64_t>(repair_ms * 1e6), start_margin);
        play_need_us = sync.need_us(output_ns, speaker_ns, 0, start_margin);
        scheduled_now = scheduled;
        show_sync({scheduled, scheduled && followed ? followed->delay_us / 1000.0 : 0.0, !scheduled});
        if (auto request = receiver->clock_request(sync.request(now(), need_us, scheduled), t); !request.datagram.empty())
            (void)socket->send_to_now(request.datagram, request.to);
    };
    status.waiting_for_audio();
    const auto batch = std::make_unique<UdpSocket::Batch>();
    Status result;
    while (run.running()) {
        Instant t = now();
        if (t - last_report >= statistics_every && status.statistics_due()) last_report = t;
        // Silence: the status falls back, also when the output came back while nothing arrives.
        if (receiver->silent(t) && (status.shows_playing() || output_back(run, status))) status.waiting_for_audio();

        // A hole's second try is due even if nothing arrives meanwhile.
        std::chrono::microseconds wait = receive_wait;
        if (auto retry = asker.next_retry(); retry && receiver->repairing(t))
            wait = std::clamp(std::chrono::ceil<std::chrono::microseconds>(*retry - t), std::chrono::microseconds(100),
                              std::chrono::microseconds(receive_wait));
        if (wait != waiting && socket->set_timeout(wait)) waiting = wait;

        int err = 0;
        const auto got = socket->receive(*batch, err);
        if (got == UdpSocket::Outcome::timeout) {
            const Instant late = now();
            if (asker.next_retry() && receiver->repairing(late)) {
                // The holes copied under the lock; the request sealed and sent after it.
                MissingNow missing;
                {
                    auto engine = run.engine().lock();
                    missing = missing_of(**engine);
                }
                if (missing.count) repair_room.hole(late);
                ask(missing, late);
            }
            exchange(late);  // a stream gone silent is no longer in sync
            continue;
        }
        if (got == UdpSocket::Outcome::error) {
            result = Error::from_errno(err);
            break;
        }
        // Taken before anything else: the engine measures network jitter with it. A batch holds
        // more than one datagram only when they queued up, and then they all arrived by now.
        const Instant arrival = now();
        flood.received(batch->count, arrival);
        for (std::size_t i = 0; i < batch->count; ++i) {
            const Endpoint& from = batch->received[i].from;
            auto out = receiver->dispatch(batch->datagram(i), from, arrival);
            if (!out.reply.empty()) answers.send(out.reply, out.proven, batch->received[i], arrival);
            if (out.control && server)
                server->enqueue(out.control->peer, out.control->key, out.control->nonce, out.control->body, arrival);
            const Instant stamped = batch->received[i].arrival.value_or(arrival);
            if (out.clock_answer) sync.answer(*out.clock_answer, stamped);
            if (out.timeline) sync.timeline(*out.timeline);
            if (out.clock_answer || out.timeline) reschedule();
            if (out.audio) {
                const bool repairing = receiver->repairing(arrival);
                if (out.resumed) {
                    asker.clear();
                    repair_room.clear();
                    sync.reset();
                    reschedule();
                    show_sync({});
                }
                sync.arrived(out.audio->position, stamped);
                const MissingNow missing = push_audio(run, status, out, from, arrival, repairing);
                if (missing.count) repair_room.hole(arrival);
                if (repairing) ask(missing, arrival);
            }
            if (out.repair) take_repair(run, *out.repair, asker, arrival);
        }
        exchange(arrival);
    }
    server.reset();
    receiver->wipe();
    return result;
}

}  // namespace quillotone::activity
