// The receiving activity's status line and statistics log, written by a thread of normal priority
// on the receive loop's behalf: the loop (a real-time thread) neither allocates for them nor waits
// for the log file or another writer of it. Playback says that its output is missing through here
// too, so its word and the loop's are applied in the order they were decided. The same thread reads
// the engine's counts about once a second for the link's health, which the run state shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <readerwriterqueue/readerwritercircularbuffer.h>

#include "base/ip.hpp"
#include "engine/engine.hpp"
#include "engine/link_health.hpp"
#include "state/run.hpp"

namespace quillotone::activity {

class ReceiveStatus {
public:
    // Starts the writer thread.
    explicit ReceiveStatus(Run run);
    // Writes what is still queued and the last statistics, then joins the writer.
    ~ReceiveStatus();
    ReceiveStatus(const ReceiveStatus&) = delete;
    ReceiveStatus& operator=(const ReceiveStatus&) = delete;

    // The receive loop's side: real-time safe, never blocking. Each returns false when the queue
    // was full and nothing was asked (ask again later); asking for what is already on its way
    // costs nothing.
    bool waiting_for_audio();
    bool playing_from(const IpAddress& ip);
    bool statistics_due();
    // The D the stream plays on from `wall_ns` (the wall clock, ns since the epoch), 0 for none: a
    // log line, so that what played when can be read back.
    bool delay_changed(std::uint32_t delay_us, std::int64_t wall_ns);
    // The status line shows "Waiting for output", as playback last said.
    bool output_missing() const { return output_missing_.load(std::memory_order_acquire); }
    // The loop's last word is "Playing from" and nothing has said otherwise since.
    bool shows_playing() const { return last_.kind == Kind::playing && !output_missing(); }

    // Playback's side (any thread but the receive loop's): the output is missing, and why.
    void output_lost(std::string_view status);

private:
    enum class Kind : std::uint8_t { waiting, playing, statistics, delay, done };
    struct Note {
        Kind kind = Kind::waiting;
        IpAddress from;
        // Playback's word the loop had seen when it decided: a note decided before playback spoke
        // again is stale.
        std::uint32_t epoch = 0;
        std::uint32_t delay_us = 0;  // a delay note's
        std::int64_t wall_ns = 0;
    };

    bool post(Kind kind, const IpAddress& from);
    void write(const Note& note);
    void log_statistics();
    // A reading of the engine for the link's health, published in the run state.
    void watch_link(Instant at);

    Run run_;
    moodycamel::BlockingReaderWriterCircularBuffer<Note> notes_{32};
    Note last_{Kind::done, {}, 0};  // the loop's last status note: asked again, it is not queued twice
    std::mutex playback_word_;  // orders playback's status lines against the loop's
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<bool> output_missing_{false};
    // The writer thread's: every statistics line's counts added up, and the link's readings.
    engine::Engine::Stats totals_;
    engine::LinkWatch link_;
    double played_delay_ = 0;  // at the last reading while sound played
    std::pair<bool, bool> shown_sync_{};  // in sync, joining
    std::uint64_t reports_ = 0;
    std::thread writer_;
};

}  // namespace quillotone::activity
