// Play on a schedule: every stream position at the instant it is due at the speaker.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/engine.hpp"

namespace quillotone::engine {

namespace {

// Further off than this, play starts again from the schedule rather than steering back.
constexpr double reprime_ns = 20e6;
// Play that joins a schedule this much or more behind it skips ahead at once, as a start does: a
// glide of that much would take seconds. Ahead of it, it glides in: starting again would be silence.
constexpr double join_skip_ns = 1e6;

// The rate control on the error (s): a second-order loop, critically damped at 2 rad/s, so that a
// device's drift is learned within about two seconds. The correction may change by at most
// `slew` a second (a 1 kHz tone glides by 2 Hz a second at most: no wow), and stays within
// `most`; its learned part within `learned`, beyond any real device's drift.
constexpr double proportional = 4.0;  // 1/s
constexpr double integral = 4.0;      // 1/s²
constexpr double slew = 2e-3;
constexpr double most = 4e-3;
constexpr double learned = 1e-3;
// Errors beyond this are a step (play joining the schedule, a moved schedule), not a device's drift:
// the learned part leaves them alone, or it would carry the correction past zero once they are out.
constexpr double learn_below = 0.25e-3;  // s

// A packet due more than this after the read point (a schedule moved far) resumes a bridge no
// later than this: the error then starts play again from the schedule.
constexpr std::size_t longest_wait = 4800;

std::chrono::nanoseconds nanoseconds(double ns) { return std::chrono::nanoseconds{std::llround(ns)}; }

}  // namespace

void Engine::set_schedule(const Schedule& schedule) {
    if (!schedule_) joining_ = primed_;
    schedule_ = schedule;
}

void Engine::clear_schedule() {
    if (!schedule_) return;
    // The level control takes over at the speed play runs at now, relative to 48 kHz.
    if (primed_ && sync_rate_ != 0) {
        rate_adjust_ = (1.0 + rate_adjust_) * (1e9 / 48000.0) / schedule_->frame_ns - 1.0;
        integral_ = std::clamp(rate_adjust_, -0.0005, 0.0005);
    }
    schedule_.reset();
    joining_ = false;
    next_sounds_.reset();
    error_ns_.reset();
    slack_.clear();
}

bool Engine::in_schedule() const {
    return schedule_ && primed_ && error_ns_ && std::fabs(*error_ns_) <= reprime_ns;
}

std::optional<double> Engine::error_ms() const {
    if (!error_ns_) return std::nullopt;
    return *error_ns_ / 1e6;
}

std::uint32_t Engine::read_position() const {
    const std::uint32_t end = *next_position_ + static_cast<std::uint32_t>(bridging_ ? bridge_ : 0);
    return end - static_cast<std::uint32_t>(frames_.size()) + static_cast<std::uint32_t>(filter_centre);
}

void Engine::render_on_schedule(std::span<float> out, std::uint32_t sample_rate, Instant sounds) {
    rendered_ = true;
    std::fill(out.begin(), out.end(), 0.0f);
    if (sample_rate == 0) return;
    const std::size_t frames_out = out.size() / 2;
    const double out_ns = 1e9 / static_cast<double>(sample_rate);
    // What was learned is one device's drift against our clock.
    if (sync_rate_ != sample_rate) {
        sync_rate_ = sample_rate;
        sync_integral_ = 0.0;
    }
    next_sounds_ = sounds + nanoseconds(static_cast<double>(frames_out) * out_ns);

    if (primed_ && next_position_) {
        error_ns_ = -schedule_->due_after(sounds, read_position(), phase_);
        const bool skip = joining_ && *error_ns_ >= join_skip_ns;
        joining_ = false;
        if (std::fabs(*error_ns_) > reprime_ns || skip) {
            // Start again from the schedule. A bridge that plays goes (what the queue holds after
            // it counts from its real end again).
            if (bridging_) {
                const std::size_t taken = conceal_.retract(frames_, std::min(bridge_, frames_.size()));
                if (conceal_.last_lag()) stats_.concealed_frames += bridge_ - taken;
                bridging_ = false;
                bridge_ = 0;
            }
            primed_ = false;
        }
    }
    std::size_t first = 0;
    if (!primed_) {
        if (!start_on_schedule(frames_out, sample_rate, sounds, first)) return;
        primed_ = true;
        starting_ = false;
        rate_adjust_ = sync_integral_;
        level_ = static_cast<double>(usable());
        error_ns_ = -schedule_->due_after(sounds + nanoseconds(static_cast<double>(first) * out_ns), read_position(),
                                          phase_);
    }

    const double step = out_ns / schedule_->frame_ns * (1.0 + rate_adjust_);
    const bool completed = play(out.data(), first, frames_out, step, sample_rate);
    settle_holes();
    if (!completed) return;

    const double dt = static_cast<double>(frames_out) / static_cast<double>(sample_rate);
    const std::uint64_t now_usable = usable();
    stats_.level_sum += now_usable;
    ++stats_.level_count;
    level_ += std::min(dt, 1.0) * (static_cast<double>(now_usable) - level_);
    steer(*error_ns_, dt);
}

bool Engine::start_on_schedule(std::size_t frames_out, std::uint32_t sample_rate, Instant sounds,
                               std::size_t& first) {
    // The read point's window must be queued: frame 23 at the read point and 24 after it.
    if (!next_position_ || frames_.size() < filter_taps) return false;
    const double out_ns = 1e9 / static_cast<double>(sample_rate);
    const double frame_ns = schedule_->frame_ns;
    // How long after this render's first frame the frame at the read point is due.
    const double wait = schedule_->due_after(sounds, read_position(), 0.0);
    if (wait > 0.0) {
        // Silence until it is due, then the stream from the phase it has at that output frame.
        const double j = std::ceil(wait / out_ns);
        if (j >= static_cast<double>(frames_out)) return false;
        first = static_cast<std::size_t>(j);
        phase_ = (j * out_ns - wait) / frame_ns;
    } else {
        // Due before this render: what has passed goes, unplayed.
        const double passed = -wait / frame_ns;
        const std::size_t spare = frames_.size() - filter_taps;
        if (!(passed < static_cast<double>(spare) + 1.0)) {
            frames_.pop(spare);  // all of it has passed; keep a window for what comes next
            return false;
        }
        const double whole = std::floor(passed);
        frames_.pop(static_cast<std::size_t>(whole));
        first = 0;
        phase_ = passed - whole;
    }
    // Below 48 kHz the phase can reach past the next frame.
    while (phase_ >= 1.0 && frames_.size() > filter_taps) {
        frames_.pop(1);
        phase_ -= 1.0;
    }
    phase_ = std::min(phase_, std::nextafter(1.0, 0.0));
    return true;
}

void Engine::steer(double error_ns, double dt) {
    const double e = error_ns * 1e-9;
    // The learned part waits while a bridge plays: the read point then stands still in the stream's
    // terms only if the bridge is taken back, which is not yet known.
    if (!bridging_ && std::fabs(e) < learn_below)
        sync_integral_ = std::clamp(sync_integral_ + integral * e * dt, -learned, learned);
    double want = std::clamp(proportional * e + sync_integral_, -most, most);
    // No faster than the slew can bring back to the learned drift by the time the error is out: a
    // step of a few ms then glides in within a second or two instead of swinging past by as much.
    const double braking = std::sqrt(2.0 * slew * std::fabs(e));
    want = std::clamp(want, sync_integral_ - braking, sync_integral_ + braking);
    const double change = slew * dt;
    rate_adjust_ += std::clamp(want - rate_adjust_, -change, change);
}

Engine::Resume Engine::resume_point(std::uint32_t position) const {
    // The read point's whole frame should then hold the position due there, less its phase.
    const double due = schedule_->frames_due(*next_sounds_, position) - phase_;
    const std::int64_t offset = static_cast<std::int64_t>(std::llround(std::clamp(due, -1e9, 1e9)));
    const auto size = static_cast<std::int64_t>(frames_.size());
    const auto real = size - static_cast<std::int64_t>(std::min(bridge_, frames_.size()));
    // Frames before the packet's first: the read point's 23 less how far it is past due.
    const std::int64_t wanted = static_cast<std::int64_t>(filter_centre) - offset;
    const std::int64_t keep = std::min(std::max(wanted, real), size + static_cast<std::int64_t>(longest_wait));
    return {static_cast<std::size_t>(keep), static_cast<std::size_t>(std::max<std::int64_t>(keep - wanted, 0))};
}

void Engine::resume_on_schedule(const Resume& resume, std::size_t missing) {
    const std::size_t size = frames_.size();
    const std::size_t real = size - std::min(bridge_, size);
    std::size_t taken = 0;
    if (resume.keep < size) {
        taken = conceal_.retract(frames_, size - resume.keep);
    } else if (resume.keep > size) {
        conceal_.silence(frames_, resume.keep - size);  // the bridge has faded out by its end
    }
    // Of the missing frames, those still ahead of the read point stand in the queue's last frames;
    // the others played as the bridge.
    const std::size_t before = std::max(real, filter_centre);
    const std::size_t for_hole = std::min(missing, resume.keep > before ? resume.keep - before : 0);
    const std::size_t bridge_kept = std::min(resume.keep, size) - real;
    const std::size_t sound = conceal_.last_lag() ? std::min(bridge_kept, for_hole) : 0;
    if (for_hole > 0) log_hole(*next_position_, missing, missing - for_hole, missing - for_hole + sound, false);
    if (conceal_.last_lag()) stats_.concealed_frames += bridge_ - taken - sound;
    bridging_ = false;
    bridge_ = 0;
}

}  // namespace quillotone::engine
