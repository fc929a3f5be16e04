#include "activity/receive_loop.hpp"

#include <sodium.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/realtime.hpp"
#include "base/spawn.hpp"
#include "base/udp.hpp"
#include "activity/control_server.hpp"
#include "activity/playback.hpp"
#include "activity/receive_status.hpp"
#include "net/receiver_dispatch.hpp"
#include "platform/platform.hpp"

namespace quillotone::activity {

using namespace net;

namespace {

constexpr std::uint32_t flood_burst = 1024;
constexpr int receive_buffer_bytes = 1 << 20;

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
    if (auto s = socket->set_timeout(Millis(200)); !s) return s.error();
    // Room for a few hundred milliseconds of datagrams, so that a burst of other traffic loses none
    // of the stream's; the system caps it (net.core.rmem_max) without telling.
    (void)socket->set_receive_buffer(receive_buffer_bytes);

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
    std::uint32_t burst = 0;
    Instant burst_start = start;
    status.waiting_for_audio();
    const auto batch = std::make_unique<UdpSocket::Batch>();
    Status result;
    while (run.running()) {
        Instant t = now();
        if (t - last_report >= std::chrono::seconds(30) && status.statistics_due()) last_report = t;
        if (receiver->silent(t)) {
            // An output back while nothing arrives: no audio will say so. (The playback layer
            // replaces the engine before it says that the output is missing.)
            if (status.shows_playing() || (status.output_missing() && (*run.engine().lock())->rendered()))
                status.waiting_for_audio();
        }

        int err = 0;
        const auto got = socket->receive(*batch, err);
        if (got == UdpSocket::Outcome::timeout) continue;
        if (got == UdpSocket::Outcome::error) {
            result = Error::from_errno(err);
            break;
        }
        // Taken before anything else: the engine measures network jitter with it. A batch holds
        // more than one datagram only when they queued up, and then they all arrived by now.
        const Instant arrival = now();
        // A flood never lets this loop block, and a real-time thread that never blocks meets the
        // CPU-time limit that RealtimeKit requires and sound libraries set (RLIMIT_RTTIME), which
        // ends the program. A stream's datagrams come 300 a second; 1,024 within 100 ms are a flood,
        // and a sleep of 50 µs restarts the count at the cost of a few datagrams' room in the buffer.
        burst += static_cast<std::uint32_t>(batch->count);
        if (burst >= flood_burst) {
            if (arrival - burst_start < Millis(100)) std::this_thread::sleep_for(std::chrono::microseconds(50));
            burst = 0;
            burst_start = now();
        }
        for (std::size_t i = 0; i < batch->count; ++i) {
            const Endpoint& from = batch->received[i].from;
            auto out = receiver->dispatch(batch->datagram(i), from, arrival);
            if (!out.reply.empty()) (void)socket->send_to(out.reply, from);
            if (out.control && server)
                server->enqueue(out.control->peer, out.control->key, out.control->nonce, out.control->body, arrival);
            if (out.audio) {
                // Read before the push: the playback layer replaces the engine before it says that the
                // output is missing, so an engine primed after that has an output playing it again.
                const bool no_output = status.output_missing();
                if (out.resumed && !no_output) status.playing_from(from.ip);
                bool primed = false;
                {
                    auto engine = run.engine().lock();
                    (*engine)->push(out.audio->position, out.audio->payload, arrival);
                    primed = (*engine)->primed();
                }
                if (no_output && primed) status.playing_from(from.ip);
            }
        }
    }
    server.reset();
    receiver->wipe();
    return result;
}

}  // namespace quillotone::activity
