#include "engine/engine.hpp"

#include "engine/samples.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quillotone::engine {

namespace {

constexpr double queue_rate = 48000.0;                // queue frames per second
constexpr std::size_t filter_span = filter_taps - 1;  // frames of filter span not counted as usable
constexpr std::size_t lead_in = filter_centre;        // silent frames before a stream's first frame,
                                                      // so that frame is the first one played at phase 0
constexpr std::size_t queue_reserve = 65536;          // about 1.4 s: normal play never grows the queue
constexpr std::size_t gap_reserve = 512;

// The target, in frames.
constexpr std::uint64_t lowest_target = 384;          // 8 ms: initial and lowest
constexpr std::uint64_t small_raise = 96;             // 2 ms after an underrun without a long gap
constexpr std::uint64_t small_ceiling = 960;          // 20 ms: ceiling of small raises, floor and step
                                                      // of large reductions
constexpr std::uint64_t gap_ceiling = 16800;          // 350 ms: most a single gap may raise the target to
constexpr std::uint64_t gap_margin = 192;             // 4 ms on top of every gap's own length
constexpr std::uint64_t small_reduction = 48;         // 1 ms
constexpr std::uint64_t large_stable = 240000;        // 5 s of good play before lowering a large target
constexpr std::uint64_t small_stable = 1440000;       // 30 s before lowering a small one

// Packet arrival rules.
constexpr double shortest_gap_ms = 25.0;              // shorter gaps are ordinary jitter
constexpr double restart_gap_ms = 1000.0;             // after this long the sender has surely moved on
constexpr std::int32_t behind = 4799;                 // positions within 100 ms behind / ahead of the
constexpr std::int32_t ahead = 4800;                  // expected one belong to the same stream
constexpr std::size_t restart_queue = 60000;          // 1.25 s queued: nobody is playing it, start over
constexpr auto gap_max_age = std::chrono::seconds(8);

// What an underrun's bridge may last: the whole continuation, to its fade's end.
constexpr std::size_t bridge = Concealer::hold_frames + Concealer::fade_frames;
constexpr float ceiling = 0.98f;

// Output frames planned per kernel call: bounds the stack arrays of window starts and rows.
constexpr std::size_t batch = 256;

// Comparisons of gains treat NaN as missing: the other operand wins. std::max(a, b) returns a
// when b is NaN, so `known` goes first wherever only the other operand could be NaN; these
// compile to single min/max instructions.
float max_missing_nan(float known, float maybe_nan) { return std::max(known, maybe_nan); }
float min_missing_nan(float known, float maybe_nan) { return std::min(known, maybe_nan); }

// phase × 512 rounded to nearest, halves away from zero. The phase is never negative, and for a
// non-negative double x - trunc(x) is exact, so this matches std::round without the library call.
std::uint16_t phase_row(double phase) {
    const double x = phase * static_cast<double>(filter_phases);
    auto row = static_cast<std::uint32_t>(x);
    if (x - static_cast<double>(row) >= 0.5) ++row;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(row, filter_phases));
}

// Peak measurement, volume glide and limiter over interpolated frames, in 32-bit float as the
// engine defines them. Once a gain stops changing (it reached its target, or its step rounds to
// nothing) it stays put for the rest of the call, so its update is skipped: that breaks the long
// per-frame dependency chain through the limiter's division.
class GainStage {
public:
    GainStage(float volume, float gain, float limiter, float peak, float rate)
        : volume_(volume), gain_(gain), limiter_(limiter), peak_(peak), rate_(rate),
          glide_(std::min(200.0f / rate, 1.0f)) {}

    // Measures, glides, limits and scales one interpolated frame in place.
    void apply(float* frame) {
        const float a = std::max(std::fabs(frame[0]), std::fabs(frame[1]));
        peak_ = max_missing_nan(peak_, a);
        if (!gain_settled_) {
            const float next = gain_ + (volume_ - gain_) * glide_;
            gain_settled_ = next == gain_;
            gain_ = next;
        }
        const float bound = ceiling / max_missing_nan(0.001f, a * gain_);
        if (limiter_settled_) {
            if (bound < limiter_) {
                limiter_ = bound;
                limiter_settled_ = false;
            }
        } else {
            const float recovered = limiter_ + (1.0f - limiter_) * 5.0f / rate_;
            const float next = min_missing_nan(bound, recovered);  // bound is never NaN
            limiter_settled_ = recovered == limiter_ && next == recovered;
            limiter_ = next;
        }
        // The clamp only trims the rounding of the gain product, which can land an ulp above
        // the ceiling.
        const float g = gain_ * limiter_;
        frame[0] = std::min(std::max(frame[0] * g, -ceiling), ceiling);
        frame[1] = std::min(std::max(frame[1] * g, -ceiling), ceiling);
    }

    void store(float& gain, float& limiter, float& peak) const {
        gain = gain_;
        limiter = limiter_;
        peak = peak_;
    }

private:
    const float volume_;
    float gain_;
    float limiter_;
    float peak_;
    const float rate_;
    const float glide_;
    bool gain_settled_ = false;
    bool limiter_settled_ = false;
};

// Where each output frame of a batch reads its 48-frame window and which filter row it uses.
struct Windows {
    std::uint32_t starts[batch];
    std::uint16_t rows[batch];
};

// Walks the read position through the queue frame by frame, exactly as rendering consumes it,
// without touching the queue: offsets count from its front at the start of the call. Once the
// queue runs dry (fewer than 48 frames left at an output frame), it plans nothing more.
class Planner {
public:
    Planner(const FrameQueue& frames, double phase, double step)
        : head_(frames.slot(0)), mask_(frames.capacity() - 1), length_(frames.size()), phase_(phase), step_(step) {}

    // Plans up to `want` output frames; returns how many it planned before the queue ran dry.
    std::size_t plan(Windows& w, std::size_t want) {
        for (std::size_t n = 0; n < want; ++n) {
            if (length_ - consumed_ < filter_taps) {
                dry_ = true;
                return n;
            }
            w.rows[n] = phase_row(phase_);
            w.starts[n] = static_cast<std::uint32_t>((head_ + consumed_) & mask_);
            phase_ += step_;
            while (phase_ >= 1.0) {
                if (consumed_ < length_) ++consumed_;
                phase_ -= 1.0;
            }
        }
        return want;
    }

    bool dry() const { return dry_; }
    double phase() const { return phase_; }
    std::size_t consumed() const { return consumed_; }

private:
    const std::size_t head_;
    const std::size_t mask_;
    const std::size_t length_;
    double phase_;
    const double step_;
    std::size_t consumed_ = 0;
    bool dry_ = false;
};

}  // namespace

Engine::Engine() : Engine(best_kernel()) {}

Engine::Engine(const Kernel& kernel)
    : kernel_(&kernel),
      filter_(filter()),
      frames_(queue_reserve),
      gaps_(gap_reserve),
      last_arrival_(now()),
      target_(lowest_target) {}

std::uint64_t Engine::usable() const { return frames_.size() > filter_span ? frames_.size() - filter_span : 0; }

std::array<float, 2> Engine::queued(std::size_t index) const {
    return {frames_.left_at(index), frames_.right_at(index)};
}

void Engine::push(std::uint32_t position, std::span<const std::uint8_t> payload, Instant arrival) {
    const bool known = next_position_.has_value();
    const auto diff = known ? static_cast<std::int32_t>(position - *next_position_) : 0;
    const double gap_ms =
        arrival > last_arrival_ ? std::chrono::duration<double, std::milli>(arrival - last_arrival_).count() : 0.0;

    const bool same_stream = known && diff >= -behind && diff <= ahead && gap_ms < restart_gap_ms;
    if (schedule_ && (same_stream || !known))
        slack_.add(arrival, schedule_->due_after(arrival, position, 0.0) / 1e6 - output_delay_ms_);
    if (same_stream && diff < 0) {  // late or duplicate: as if it never came, but counted
        ++stats_.late;
        return;
    }
    const bool continues = same_stream && frames_.size() <= restart_queue;
    // On schedule, a packet that comes while a bridge plays resumes where the schedule is then.
    std::optional<Resume> resume;
    if (continues && bridging_ && schedule_ && next_sounds_) {
        resume = resume_point(position);
        if (resume->drop >= payload.size() / 8) {  // all of it has passed: the bridge goes on
            ++stats_.late;
            return;
        }
    }
    if (continues) {
        continue_stream(diff, gap_ms, arrival, payload.size() / 8, resume);
    } else {
        restart();
    }

    underrun_pending_ = false;
    long_run_underrun_ = false;
    last_arrival_ = arrival;
    ++stats_.packets;
    stats_.frames += payload.size() / 8;
    next_position_ = position + static_cast<std::uint32_t>(payload.size() / 8);
    append(resume ? payload.subspan(8 * resume->drop) : payload);
    while (!gaps_.empty() && arrival - gaps_.front().at >= gap_max_age) gaps_.pop_front();
}

void Engine::continue_stream(std::int32_t diff, double gap_ms, Instant arrival, std::size_t incoming,
                             const std::optional<Resume>& resume) {
    stats_.longest_gap_ms = std::max(stats_.longest_gap_ms, gap_ms);
    // How late this packet came: the gap less the audio of the packets lost before it, whose time
    // would have passed anyway. A deeper queue helps a packet that comes late, not one that never
    // comes (its hole is filled either way), so only lateness raises the target.
    const double late_ms = std::max(0.0, gap_ms - static_cast<double>(std::max(diff, 0)) / 48.0);
    if (late_ms >= shortest_gap_ms) {
        // Enough audio to have covered this gap, with a margin: what the target must reach if the
        // gap made the queue run dry.
        const std::uint64_t demand = static_cast<std::uint64_t>(std::floor(late_ms * 48.0)) + gap_margin;
        gaps_.push_back({arrival, demand});
        if (underrun_pending_) target_ = std::max(target_, std::min(demand, gap_ceiling));
    } else if (underrun_pending_ && target_ < small_ceiling &&
               (long_run_underrun_ || late_ms * 48.0 > static_cast<double>(target_))) {
        // The queue ran dry after long good play, or because this packet came later than the target
        // covers (steady jitter underruns far more often than every 5 s, so the long-run rule alone
        // would never see it): the target was a bit short.
        target_ = target_ < small_ceiling - small_raise ? target_ + small_raise : small_ceiling;
    }
    const std::size_t missing = static_cast<std::size_t>(std::max(diff, 0));
    stats_.lost_frames += diff > 0 ? diff : 0;
    if (bridging_ && resume) {
        resume_on_schedule(*resume, missing);
    } else if (bridging_) {
        end_bridge(incoming, missing);
    } else if (missing > 0) {
        const std::size_t sound = conceal_.fill(frames_, missing);
        log_hole(*next_position_, missing, 0, sound, true);
    }
}

void Engine::end_bridge(std::size_t incoming, std::size_t missing) {
    // The bridge's unplayed frames are the queue's last ones: nothing has come after them.
    const std::size_t left = std::min(bridge_, frames_.size());
    const std::size_t played = bridge_ - left;
    const std::size_t real = frames_.size() - left;
    // Kept as far as the queue then holds its target, as a refill after an underrun would; and
    // where packets were lost, as far as it stands in for their audio (what it played already does),
    // so that the hole is not filled twice.
    const std::size_t wanted = static_cast<std::size_t>(target_) + filter_span;
    const std::size_t to_target = wanted > real + incoming ? wanted - real - incoming : 0;
    const std::size_t for_hole = missing > played ? missing - played : 0;
    const std::size_t kept = std::min(left, std::max(to_target, for_hole));
    const std::size_t taken = conceal_.retract(frames_, left - kept);
    // A hole longer than the whole bridge: silence for the rest, as a fill would have faded to.
    if (for_hole > kept) conceal_.silence(frames_, for_hole - kept);
    // What stands in for the hole's unplayed part is the queue's last for_hole frames, so that the
    // audio after it follows on; of them, those of the bridge carry sound.
    const std::size_t sound = conceal_.last_lag() ? std::min(kept, for_hole) : 0;
    if (for_hole > 0) log_hole(*next_position_, missing, missing - for_hole, missing - for_hole + sound, false);
    // Counted once it is known how much of it plays (statistics may be taken meanwhile); what
    // stands in for the hole, once it is known whether its audio came.
    if (conceal_.last_lag()) stats_.concealed_frames += bridge_ - taken - sound;
    bridging_ = false;
    bridge_ = 0;
}

void Engine::restart() {
    frames_.clear();
    frames_.push_silence(lead_in);
    conceal_.clear();
    holes_.clear();
    phase_ = 0.0;
    target_ = lowest_target;
    primed_ = false;
    starting_ = true;
    gaps_.clear();
    stable_frames_ = 0;
    integral_ = 0.0;
    rate_adjust_ = 0.0;
    bridging_ = false;
    bridge_ = 0;
    ++stats_.streams;
}

void Engine::append(std::span<const std::uint8_t> payload) {
    const std::uint8_t* p = payload.data();
    frames_.append(payload.size() / 8, [this, p](std::size_t i, float& left, float& right) {
        left = sample(p + 8 * i);
        right = sample(p + 8 * i + 4);
        if (conceal_.blending()) [[unlikely]] {
            if (holes_.collecting()) holes_.collect(left, right, conceal_.blend_source());
            conceal_.blend(left, right);
        }
        conceal_.remember(left, right);
    });
}

void Engine::render(std::span<float> out, std::uint32_t sample_rate) {
    rendered_ = true;
    std::fill(out.begin(), out.end(), 0.0f);
    // A device without a rate cannot be paced; silence rather than an endless step.
    if (sample_rate == 0) return;
    const std::size_t frames_out = out.size() / 2;
    const double step = queue_rate / static_cast<double>(sample_rate) * (1.0 + rate_adjust_);

    std::size_t first = 0;
    if (!primed_) {
        // Start only once the queue holds the target plus at least one output frame's worth, and
        // start mid-buffer so that the call leaves about the target behind.
        std::uint64_t now_usable = usable();
        const std::uint64_t excess = now_usable > target_ ? now_usable - target_ : 0;
        const double k = std::floor((static_cast<double>(excess) - phase_) / step);
        if (!(k >= 1.0)) return;
        const std::size_t playable = k >= static_cast<double>(frames_out) ? frames_out : static_cast<std::size_t>(k);
        first = frames_out - playable;
        primed_ = true;
        // More queued than this call plays: the output started asking late (a sink that opens
        // slowly can be silent for a second while packets pile up). Playing all of it would keep
        // that delay for minutes, since the rate control drains only 0.4 %, so the oldest surplus
        // goes. Before a stream's first frame that costs nothing audible; after an underrun only
        // a surplus beyond 20 ms goes, as a short one would be heard as a skip.
        const double surplus = static_cast<double>(excess) - phase_ - step * static_cast<double>(frames_out);
        if (surplus >= 1.0 && (starting_ || surplus > static_cast<double>(small_ceiling))) {
            const auto dropped = static_cast<std::size_t>(surplus);
            frames_.pop(dropped);
            now_usable -= dropped;
        }
        starting_ = false;
        level_ = static_cast<double>(now_usable) - step * static_cast<double>(playable);
    }

    const bool completed = play(out.data(), first, frames_out, step, sample_rate);
    settle_holes();
    if (!completed) return;
    control_rate(frames_out, sample_rate);
}

void Engine::render(std::span<float> out, std::uint32_t sample_rate, Instant sounds) {
    if (!schedule_) {
        render(out, sample_rate);
        return;
    }
    render_on_schedule(out, sample_rate, sounds);
}

void Engine::set_output_delay(std::uint32_t frames, std::uint32_t sample_rate) {
    output_delay_ms_ = sample_rate == 0 ? 0.0 : 1000.0 * static_cast<double>(frames) / static_cast<double>(sample_rate);
}

double Engine::delay_ms() const {
    // The newest frame waits behind the usable queue and the 23 frames of filter lead before the
    // read position reaches it.
    return (level_ + static_cast<double>(filter_centre)) / 48.0 + output_delay_ms_;
}

bool Engine::play(float* out, std::size_t first, std::size_t frames_out, double step, std::uint32_t sample_rate) {
    // The gain state lives in locals for the call: the output stores could otherwise alias the
    // members and force a reload on every frame.
    GainStage gains{volume_, gain_, limiter_gain_, stats_.peak, static_cast<float>(sample_rate)};
    std::size_t j = first;
    while (true) {
        Planner planner{frames_, phase_, step};
        Windows windows;
        while (j < frames_out && !planner.dry()) {
            const std::size_t count = planner.plan(windows, std::min(batch, frames_out - j));
            float* batch_out = out + 2 * j;
            kernel_->interpolate(Batch{frames_.left(), frames_.right(), windows.starts, windows.rows, count},
                                 filter_.data(), batch_out);
            for (std::size_t i = 0; i < count; ++i) gains.apply(batch_out + 2 * i);
            j += count;
        }
        frames_.pop(planner.consumed());
        phase_ = planner.phase();
        if (!planner.dry()) break;
        if (bridging_) {
            // The bridge has faded out and still nothing came: silence until the queue refills.
            if (conceal_.last_lag()) stats_.concealed_frames += bridge_;
            bridging_ = false;
            bridge_ = 0;
            primed_ = false;
            gains.store(gain_, limiter_gain_, stats_.peak);
            return false;
        }
        // The queue ran dry (a late packet, or a run of lost ones not yet seen as lost): instead of
        // silence, the sound goes on from what came before until the next packet arrives.
        underrun_pending_ = true;
        long_run_underrun_ = stable_frames_ > large_stable;
        stable_frames_ = 0;
        ++stats_.underruns;
        bridging_ = true;
        bridge_ = bridge;
        holes_.stop_collecting();
        (void)conceal_.fill(frames_, bridge);
    }
    gains.store(gain_, limiter_gain_, stats_.peak);
    return true;
}

void Engine::control_rate(std::size_t frames_out, std::uint32_t sample_rate) {
    const double dt = static_cast<double>(frames_out) / static_cast<double>(sample_rate);
    const std::uint64_t now_usable = usable();
    stats_.level_sum += now_usable;
    ++stats_.level_count;
    level_ += std::min(dt, 1.0) * (static_cast<double>(now_usable) - level_);
    const double err = level_ - static_cast<double>(target_);
    if (std::fabs(err) > 96.0) {
        // Far off: proportional only, strong enough to undo a target change within seconds.
        rate_adjust_ = std::clamp(err * 1e-5 + integral_, -0.004, 0.004);
    } else {
        // Near: gentle proportional plus the integral that learns the clock drift.
        integral_ = std::clamp(integral_ + err * 3e-8 * dt, -0.0005, 0.0005);
        rate_adjust_ = std::clamp(err * 2e-6 + integral_, -0.001, 0.001);
    }

    stable_frames_ += static_cast<std::uint64_t>(std::llround(dt * queue_rate));
    if (target_ > small_ceiling && stable_frames_ >= large_stable) {
        // Step down, but not below a gap of the last 8 s that would drain it again.
        const std::uint64_t floor = gaps_.largest_demand(small_ceiling);
        if (target_ > floor) {
            target_ = std::max(floor, target_ - small_ceiling);
            stable_frames_ = 0;
        }
    } else if (target_ <= small_ceiling && stable_frames_ >= small_stable) {
        target_ = std::max(lowest_target, target_ - small_reduction);
        stable_frames_ = 0;
    }
}

void Engine::set_volume(std::uint16_t percent) {
    volume_ = static_cast<float>(std::min<std::uint16_t>(percent, 200)) / 100.0f;
    if (!primed_) gain_ = volume_;
}

Engine::Stats Engine::take_stats() {
    const Stats taken = stats_;
    stats_ = Stats{};
    return taken;
}

std::string format_report(const Engine::Stats& stats, std::uint64_t target) {
    const double avg =
        static_cast<double>(stats.level_sum) / static_cast<double>(std::max<std::uint64_t>(stats.level_count, 1)) /
        48.0;
    const float peak_db = 20.0f * std::log10(max_missing_nan(0.000001f, stats.peak));
    char line[320];
    std::snprintf(line, sizeof line,
                  "jitter buffer target %.1f ms, avg %.1f ms; underruns %llu, lost frames %lld, packets %llu, "
                  "longest gap between packets %.1f ms; input peak %.1f dBFS; streams %llu; late %llu, "
                  "concealed %.0f ms, recovered %.0f ms",
                  static_cast<double>(target) / 48.0, avg, static_cast<unsigned long long>(stats.underruns),
                  static_cast<long long>(stats.lost_frames), static_cast<unsigned long long>(stats.packets),
                  stats.longest_gap_ms, static_cast<double>(peak_db),
                  static_cast<unsigned long long>(stats.streams), static_cast<unsigned long long>(stats.late),
                  static_cast<double>(stats.concealed_frames) / 48.0, static_cast<double>(stats.recovered_frames) / 48.0);
    return line;
}

void add_counts(Engine::Stats& total, const Engine::Stats& more) {
    total.packets += more.packets;
    total.frames += more.frames;
    total.lost_frames += more.lost_frames;
    total.concealed_frames += more.concealed_frames;
    total.recovered_frames += more.recovered_frames;
    total.late += more.late;
    total.underruns += more.underruns;
    total.streams += more.streams;
}

std::string format_totals(const Engine::Stats& total) {
    // Lost as a share of the stream's audio: what came and what did not.
    const double lost = static_cast<double>(std::max<std::int64_t>(total.lost_frames, 0));
    const double all = static_cast<double>(total.frames) + lost;
    char line[240];
    std::snprintf(line, sizeof line,
                  "since start: packets %llu, lost %.1f %%, late %llu, concealed %.0f ms, recovered %.0f ms, underruns %llu",
                  static_cast<unsigned long long>(total.packets), all > 0 ? 100.0 * lost / all : 0.0,
                  static_cast<unsigned long long>(total.late), static_cast<double>(total.concealed_frames) / 48.0,
                  static_cast<double>(total.recovered_frames) / 48.0, static_cast<unsigned long long>(total.underruns));
    return line;
}

float Engine::volume() const { return volume_; }

void Engine::restore_volume(float volume) {
    // Only another engine's volume() comes here; keep a stray value inside the settable range.
    if (std::isnan(volume)) volume = 1.0f;
    volume_ = gain_ = std::clamp(volume, 0.0f, 2.0f);
}

}  // namespace quillotone::engine
