// The jitter buffer and renderer: packets in (receive thread), frames out at the device rate
// (audio thread). Not thread-safe by itself: every call runs under the run state's engine lock.
// push, repair and render allocate nothing in normal operation; construction allocates (playback
// thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "engine/conceal.hpp"
#include "engine/filter.hpp"
#include "engine/frame_queue.hpp"
#include "engine/gap_history.hpp"
#include "engine/holes.hpp"
#include "engine/interpolate.hpp"
#include "engine/schedule.hpp"
#include "engine/slack_window.hpp"

namespace quillotone::engine {

class Engine {
public:
    // Statistics since the last report.
    struct Stats {
        std::uint64_t packets = 0;      // packets accepted
        std::uint64_t frames = 0;       // their frames (a sender's blocks need not be 160 frames)
        std::int64_t lost_frames = 0;   // frames of missing packets
        // Of those, frames that played filled with a continuation, not silence: counted once it is
        // known that they play concealed (their real audio can come until then).
        std::uint64_t concealed_frames = 0;
        std::uint64_t recovered_frames = 0;  // frames of holes whose real audio came in time (repair)
        std::uint64_t late = 0;         // packets of the stream that came after their place had played
        std::uint64_t underruns = 0;
        double longest_gap_ms = 0.0;    // longest time between two consecutive accepted packets
        std::uint64_t streams = 0;      // stream starts and restarts
        std::uint64_t level_sum = 0;    // usable queue length after each completed render, summed
        std::uint64_t level_count = 0;
        float peak = 0.0f;              // largest absolute interpolated sample before volume
    };

    // What a repair did.
    enum class Repair {
        filled,       // the real audio is in place of the concealment
        too_late,     // a frame it would change has been read already
        not_a_hole,   // it covers audio that came, or lies outside every hole still logged
        duplicate,    // that part of the hole has its real audio already
        not_at_edge,  // it would leave concealment on both sides of it: only pieces that reach an end
                      // of what is still concealed are taken
        early,        // the audio after the hole is still arriving cross-faded; it can come again
    };

    // A hole whose real audio can still be put in: its concealed frames, and how many queue frames
    // (48 kHz) may still be read before its first one is (negative: it is being read, and only a
    // piece that ends where it ends can still come in time).
    struct OpenHole {
        std::uint32_t position = 0;
        std::uint32_t frames = 0;
        std::int64_t deadline = 0;
    };
    struct OpenHoles {
        std::array<OpenHole, HoleLog::kept> holes{};
        std::size_t count = 0;
        // Only of a kept value: a span into a temporary would outlive it.
        std::span<const OpenHole> list() const& { return std::span(holes).first(count); }
        std::span<const OpenHole> list() const&& = delete;
    };

    Engine();
    // Pins the interpolation kernel (tests and benchmarks compare them); Engine() takes the fastest.
    explicit Engine(const Kernel& kernel);

    // An opened audio packet: its first frame's position and its interleaved little-endian samples.
    void push(std::uint32_t position, std::span<const std::uint8_t> payload, Instant arrival);

    // The real audio of frames [position, position + frames) that were lost and concealed (same
    // payload form as push), come late: written over the concealment if none of the frames it
    // changes has been read, with the cross-fade into the audio after the hole undone, so that the
    // queue holds what it would have held with no loss. A piece of a hole is taken when it reaches
    // an end of what is still concealed; the rest stays concealed, cross-faded at the new edge.
    Repair repair(std::uint32_t position, std::span<const std::uint8_t> payload);
    // The holes still concealed and not all read, for asking for their audio in time.
    OpenHoles open_holes() const;
    // How long the last render that told its instant was: a frame is read up to this long before its
    // place in the queue says.
    double render_ms() const { return render_ms_; }

    // Fills all of `out` (interleaved stereo) at the device's rate.
    void render(std::span<float> out, std::uint32_t sample_rate);
    // The same, told when the first frame of `out` reaches the speaker (the others follow at the
    // device's rate): with a schedule set, play follows it.
    void render(std::span<float> out, std::uint32_t sample_rate, Instant sounds);

    // Play each stream position when `schedule` says it is due at the speaker, instead of keeping
    // the queue at its target: the stream starts when its first queued frame is due, the rate
    // control steers when frames sound against when they are due, a queue that ran dry resumes on
    // schedule, and play starts again from the schedule when it strays by more than 20 ms. May be
    // called a few times a second with small corrections: they are steered out smoothly.
    void set_schedule(const Schedule& schedule);
    // Back to keeping the queue at its target, from where play is now.
    void clear_schedule();
    const std::optional<Schedule>& schedule() const { return schedule_; }
    // Playing on schedule: a schedule is set, the stream plays and was within the bound at the
    // last render that told its instant.
    bool in_schedule() const;
    // When the frame read at the last such render sounds, less when it is due, in ms (positive:
    // late); none before one.
    std::optional<double> error_ms() const;
    // The smallest slack of the packets pushed with a schedule set over about the last 10 s:
    // due(first frame) − arrival − output delay, in ms (negative: it came too late to play on
    // time); none before one.
    std::optional<double> slack_ms() const { return slack_.smallest(); }
    // What the output holds before the frames still queued sound (those just rendered, and what it
    // held before them), in frames at `sample_rate`: the audio layer's word, given with each render.
    void set_output_delay(std::uint32_t frames, std::uint32_t sample_rate);
    // From a frame's arrival to its sound, as far as this computer can tell: the queue ahead of it at
    // its smoothed length, and what the output holds. The network's part is not known here.
    double delay_ms() const;
    double output_delay_ms() const { return output_delay_ms_; }

    // Volume in percent, capped at 200.
    void set_volume(std::uint16_t percent);

    // The statistics since the last take, which it clears. Only copies: the receive loop takes them
    // under the lock that the audio callback waits on and formats the line after releasing it.
    Stats take_stats();

    // The volume target as a linear gain, and setting target and current gain at once: the playback
    // thread carries the volume over into a fresh engine this way.
    float volume() const;
    void restore_volume(float volume);
    // Statistics not yet taken, carried over the same way: they belong to the run, not to one engine.
    void restore_stats(const Stats& stats) { stats_ = stats; }

    // Read-only views of the state, for tests, benchmarks and diagnostics.
    const Stats& stats() const { return stats_; }
    std::uint64_t target() const { return target_; }
    std::size_t queue_length() const { return frames_.size(); }
    // Queue length beyond the 47 frames of filter span: what a render can actually consume.
    std::uint64_t usable() const;
    bool primed() const { return primed_; }
    // The queue ran dry and a continuation of the sound plays until the next packet.
    bool bridging() const { return bridging_; }
    // An output has asked this engine for audio: one is playing it.
    bool rendered() const { return rendered_; }
    double phase() const { return phase_; }
    double level() const { return level_; }
    double rate_adjust() const { return rate_adjust_; }
    float gain() const { return gain_; }
    float limiter_gain() const { return limiter_gain_; }
    // The queued frame `index` places behind the front (index < queue_length()).
    std::array<float, 2> queued(std::size_t index) const;
    // The period the last hole was filled with, in frames; 0 when it was filled with silence.
    std::size_t conceal_lag() const { return conceal_.last_lag(); }

private:
    void restart();
    // Where play resumes on schedule after a bridge (sync.cpp): frames of the queue kept before the
    // packet, and the packet's first frames that have passed.
    struct Resume {
        std::size_t keep = 0;
        std::size_t drop = 0;
    };
    void continue_stream(std::int32_t diff, double gap_ms, Instant arrival, std::size_t incoming,
                         const std::optional<Resume>& resume);
    // A packet of `incoming` frames came while a bridge plays, `missing` frames after the last one:
    // the part of the bridge that would play after it goes, but for what keeps the queue at its
    // target or stands in for the missing audio.
    void end_bridge(std::size_t incoming, std::size_t missing);
    void append(std::span<const std::uint8_t> payload);
    // Logs a hole just concealed: `frames` frames of the stream from `position`, ending at the
    // queue's end, of which the first `bridged` played already as a bridge.
    void log_hole(std::uint32_t position, std::size_t frames, std::size_t bridged, std::size_t sound,
                  bool real_before);
    // Counts the concealment of the holes whose last concealed frame has been read.
    void settle_holes();
    // The hole's frame `index` (past its end: the audio after it) in the queue and the history.
    void put(const Hole& hole, std::uint32_t index, float left, float right);
    float queued_left(const Hole& hole, std::uint32_t index) const;
    float queued_right(const Hole& hole, std::uint32_t index) const;
    // Renders output frames first..frames_out-1; false when the queue ran dry (an underrun).
    bool play(float* out, std::size_t first, std::size_t frames_out, double step, std::uint32_t sample_rate);
    void control_rate(std::size_t frames_out, std::uint32_t sample_rate);

    // Schedule mode (sync.cpp).
    void render_on_schedule(std::span<float> out, std::uint32_t sample_rate, Instant sounds);
    // The stream position at the read point, counted back from the queue's end (whose newest frames
    // are the ones before next_position_, or a bridge after them); known once a packet came.
    std::uint32_t read_position() const;
    // Where the render whose first frame sounds at `sounds` starts, so that what it reads is due
    // when it sounds: output frames before `first` stay silent, what has passed is dropped. False
    // when nothing of the stream is due within it.
    bool start_on_schedule(std::size_t frames_out, std::uint32_t sample_rate, Instant sounds, std::size_t& first);
    void steer(double error_ns, double dt);
    // A packet came while a bridge plays: how many of the bridge's frames stay queued before it
    // and how many of its own first frames are dropped, so that the read point then holds what is
    // due when the next render sounds.
    Resume resume_point(std::uint32_t position) const;
    void resume_on_schedule(const Resume& resume, std::size_t missing);

    const Kernel* kernel_;
    std::span<const float, filter_rows * filter_taps> filter_;

    FrameQueue frames_;
    Concealer conceal_;
    GapHistory gaps_;
    HoleLog holes_;
    std::optional<std::uint32_t> next_position_;
    Instant last_arrival_;
    double phase_ = 0.0;
    std::uint64_t target_;
    std::uint64_t stable_frames_ = 0;
    double level_ = 0.0;
    double integral_ = 0.0;
    double rate_adjust_ = 0.0;
    double output_delay_ms_ = 0.0;
    double render_ms_ = 0.0;
    Stats stats_;
    float limiter_gain_ = 1.0f;
    float volume_ = 1.0f;
    float gain_ = 1.0f;
    bool primed_ = false;
    bool rendered_ = false;
    bool starting_ = true;  // no frame of the current stream has played yet
    bool underrun_pending_ = false;
    bool long_run_underrun_ = false;
    // The queue ran dry while playing: a continuation of the sound (a bridge of `bridge_` frames at
    // the queue's end) plays until the next packet comes or it has faded out.
    bool bridging_ = false;
    std::size_t bridge_ = 0;

    // Schedule mode: the schedule, when the next render's first frame should sound (the last one's
    // instant plus its length), the error measured at the last render that told its instant, and
    // the learned part of the rate correction (the output device's drift), kept across streams.
    std::optional<Schedule> schedule_;
    std::optional<Instant> next_sounds_;
    std::optional<double> error_ns_;
    bool joining_ = false;  // a schedule was set while play kept the queue: its first error not seen yet
    double sync_integral_ = 0.0;
    std::uint32_t sync_rate_ = 0;  // the device rate sync_integral_ was learned at
    SlackWindow slack_;
};

// The statistics line for `stats` taken while the target was `target` frames. Formats and allocates:
// call it without the engine lock.
std::string format_report(const Engine::Stats& stats, std::uint64_t target);

// Statistics added up: the counts of `more` added to `total` (the ones that are counts).
void add_counts(Engine::Stats& total, const Engine::Stats& more);
// The counts of a whole run, for the end of the statistics line: "since start: packets N, lost
// P %, late N, concealed N ms, underruns N".
std::string format_totals(const Engine::Stats& total);

}  // namespace quillotone::engine
