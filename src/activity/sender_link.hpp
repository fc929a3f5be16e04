// One receiver of a sender's capture: its own socket, handshake, keys, run id, counter, remote
// client and repair ring, so that a receiver that is slow, gone or restarted costs the others
// nothing. It opens its stream with a hello, seals every block it is given, repeats the hello each
// second as a keep-alive, answers what the receiver sends back, and when the receiver goes away it
// says hello again every few seconds until it answers. Owned by the sender's loop, on its thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/rate.hpp"
#include "base/secret.hpp"
#include "base/udp.hpp"
#include "net/block.hpp"
#include "net/extension.hpp"
#include "net/packets.hpp"
#include "net/repair_ring.hpp"
#include "net/returned_guard.hpp"
#include "net/sync_delay.hpp"
#include "net/timeline.hpp"
#include "state/party.hpp"
#include "state/run.hpp"

namespace quillotone::activity {

// A receiver to play to: where it is, the hello that opens a stream to it and the key it seals with.
struct SendTarget {
    std::string address;               // a host name or an IP address
    std::string name;                  // what to call it, as given
    std::vector<std::uint8_t> prefix;  // the hello's: 4 bytes (pairing key) or 36 (nearby)
    CipherKey key;
    std::string code;     // a nearby computer's check code; empty with a pairing key
    bool remote = false;  // a nearby computer chosen in the window: drive its remote-settings client
    std::optional<net::PublicKey> identity;  // a nearby computer's: the same key is the same computer
};

// What every stream of one capture shares: when each position was captured (one timeline per
// capture), the D at which all receivers play it, and the timeline point they are all sent: the
// same point to every receiver, so that D's ramp moves them all at the same position.
struct CaptureTiming {
    net::Timeline timeline;
    net::DelayChoice delays;
    std::optional<net::TimelinePoint> point;  // the latest
    std::uint64_t points = 0;                 // how many were made: a link sends each new one
    Instant point_at{};
    std::uint32_t fits = 0;

    // A point this often: the receivers' schedule follows D's ramp in steps of a quarter of a
    // millisecond.
    static constexpr auto point_every = std::chrono::milliseconds(250);
    // Takes the block into the timeline, and makes the next point when one is due (a few times a
    // second, and at once when the fit began anew: the capture restarted).
    void add(const net::Block& block, Instant t);
};

// The sender's clock as its receivers see it, in ns: the monotonic clock, or with QUILLOTONE_SKEW
// ("PPM OFFSET_MS", read once) in a build with QUILLOTONE_CLOCK_SKEW, one that runs that many parts
// per million fast and starts that far ahead, so that tests see two computers' clocks apart.
std::int64_t sender_ns(Instant t);

class SenderLink {
public:
    enum class Phase {
        joining,      // saying hello, waiting for its acknowledgement
        streaming,    // the receiver acknowledged: blocks go to it
        unavailable,  // it did not answer, or went away: hello again at `retry_at`
    };
    // How long an unavailable receiver waits before the next round of hellos.
    static constexpr auto rejoin_wait = std::chrono::seconds(2);

    // `row` is the receiver's row in the run's party and its remote client's index. With `rejoins`
    // (one of several), a receiver that restarted gets a new stream at once; a lone stream to it ends
    // as the receiver stops answering its hellos' run id ("Receiver disconnected").
    SenderLink(const Run& run, std::size_t row, SendTarget target, CaptureTiming& timing, bool rejoins);
    // One of several from now on, or alone (a receiver joined or left).
    void set_rejoins(bool rejoins) { rejoins_ = rejoins; }
    SenderLink(const SenderLink&) = delete;
    SenderLink& operator=(const SenderLink&) = delete;
    ~SenderLink();

    // Resolves the address and connects the link's own socket; a failure leaves it unavailable with
    // that error (retried like a silent receiver).
    void open(Instant t);

    // One pass of the loop: a hello or keep-alive due, what came back, the remote client's request,
    // and whether the receiver went away.
    void pass(Instant t);
    // The block, sealed, when streaming; kept for repair; with the timeline point when one is due.
    void send_block(const net::Block& block, Instant t);

    Phase phase() const { return phase_; }
    // Why it is unavailable (its last error), meaningful in that phase.
    const Status& error() const { return error_; }
    // Whether it streamed at some point since it was last given up on: a receiver that went away
    // gets one round of hellos before it counts as given up.
    bool given_up() const { return phase_ == Phase::unavailable && !left_streaming_; }
    bool streamed() const { return streamed_; }
    // The socket to wake for now: none while closed or flooded.
    int wake_fd(Instant t);

    // Its word on D while it takes the schedule and said so lately: what it needs and whether it
    // plays on the schedule.
    struct Word {
        std::uint32_t need_us = 0;
        bool scheduled = false;
    };
    std::optional<Word> word(Instant t) const;
    // A clock request came in the last pass: the choice of D is to be told.
    bool new_word() {
        const bool w = new_word_;
        new_word_ = false;
        return w;
    }
    // Its row as the window shows it.
    ReceiverRow row(Instant t) const;
    const SendTarget& target() const { return target_; }

private:
    void start_round(Instant t);
    void give_up(Status why, Instant t);
    void start_stream(const net::RunId& run_id, Instant t);
    void take_returned(Instant t);
    void send_offer();
    void bind(std::uint16_t taken, std::uint16_t frames, Instant t);
    void answer_clock(const net::ClockRequest& request, Instant arrived);
    void timeline_due(const net::Block& block, Instant t);
    void answer(const net::RepairRequest& request, Instant t);
    void send_repair(std::uint32_t position, std::size_t samples, Instant t);
    void control_reply(std::span<const std::uint8_t> datagram);
    void control_request();
    // Sends one datagram of the stream; a refused send gives the receiver up.
    bool send(std::span<const std::uint8_t> datagram, Instant t);

    const Run& run_;
    const std::size_t row_;
    bool rejoins_;
    SendTarget target_;
    CaptureTiming& timing_;
    std::optional<UdpSocket> socket_;
    net::Hello hello_;
    Phase phase_ = Phase::unavailable;
    Status error_;
    bool streamed_ = false;
    bool left_streaming_ = false;
    bool retrying_ = false;  // a round of hellos after it was given up: still shown as unavailable
    Instant retry_at_{};
    int attempts_ = 0;
    Instant hello_sent_{};

    net::RunId run_id_{};
    net::StreamId stream_id_{};
    std::uint64_t counter_ = 0;  // audio packets, control requests and extension frames together
    Instant stream_start_{}, last_hello_{}, last_ack_{};
    // Loss repair: the offer sent last, the one the receiver accepted, and the blocks it can ask for.
    std::optional<net::Nonce> offer_;
    std::optional<net::Binding> binding_;
    std::uint16_t request_frames_ = 0;  // the accept's: the most one request may ask for
    std::uint16_t features_ = 0;        // what the receiver took
    // Sync: its last word on D, and the timeline fit its last point came from.
    std::optional<Word> word_;
    Instant word_at_{};
    bool new_word_ = false;
    std::uint64_t points_sent_ = 0;  // the shared point last sent: its count
    net::RepairRing ring_;
    net::RepairAllowance repairs_;
    net::ReturnedGuard guard_;
    std::array<float, net::block_capacity> gathered_{};  // one entry's frames, gathered from the blocks kept
    std::vector<std::uint8_t> packet_ = std::vector<std::uint8_t>(1400);
    std::vector<std::uint8_t> incoming_ = std::vector<std::uint8_t>(32768);
};

}  // namespace quillotone::activity
