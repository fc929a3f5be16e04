#include "activity/receive_status.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "base/spawn.hpp"
#include "engine/engine.hpp"

namespace quillotone::activity {

namespace {

constexpr auto reading_interval = std::chrono::seconds(1);

}  // namespace

ReceiveStatus::ReceiveStatus(Run run) : run_(std::move(run)) {
    writer_ = spawn([this] {
        Note note;
        Instant next_reading = now() + reading_interval;
        while (true) {
            const bool got = notes_.wait_dequeue_timed(note, std::max(next_reading - now(), Clock::duration::zero()));
            if (got && note.kind == Kind::done) break;
            if (got) write(note);
            if (const Instant t = now(); t >= next_reading) {
                watch_link(t);
                next_reading = t + reading_interval;
            }
        }
        // The last stretch's statistics would be lost otherwise.
        log_statistics();
    });
}

ReceiveStatus::~ReceiveStatus() {
    notes_.wait_enqueue(Note{Kind::done, {}, 0});
    writer_.join();
}

bool ReceiveStatus::post(Kind kind, const IpAddress& from) {
    // Playback's word is read before its flag: it changes after the flag, so a loop that saw the new
    // word also saw the flag it decided by.
    const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);
    const Note note{kind, from, epoch};
    if (kind != Kind::statistics && note.kind == last_.kind && note.from == last_.from && note.epoch == last_.epoch)
        return true;
    if (!notes_.try_enqueue(note)) return false;
    if (kind != Kind::statistics) last_ = note;
    return true;
}

bool ReceiveStatus::waiting_for_audio() { return post(Kind::waiting, {}); }
bool ReceiveStatus::playing_from(const IpAddress& ip) { return post(Kind::playing, ip); }
bool ReceiveStatus::statistics_due() { return post(Kind::statistics, {}); }

bool ReceiveStatus::delay_changed(std::uint32_t delay_us, std::int64_t wall_ns) {
    return notes_.try_enqueue(Note{Kind::delay, {}, 0, delay_us, wall_ns});
}

void ReceiveStatus::output_lost(std::string_view status) {
    std::lock_guard lock(playback_word_);
    output_missing_.store(true, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_release);
    run_.status(Phase::waiting_for_output, status);
}

void ReceiveStatus::write(const Note& note) {
    if (note.kind == Kind::statistics) {
        log_statistics();
        return;
    }
    if (note.kind == Kind::delay) {
        char line[96];
        const long long wall_ms = note.wall_ns / 1'000'000;
        if (note.delay_us != 0)
            std::snprintf(line, sizeof line, "Schedule: D %.2f ms from %lld.%03lld", note.delay_us / 1000.0, wall_ms / 1000,
                          wall_ms % 1000);
        else
            std::snprintf(line, sizeof line, "Schedule: none from %lld.%03lld", wall_ms / 1000, wall_ms % 1000);
        run_.log(line);
        return;
    }
    std::lock_guard lock(playback_word_);
    // Decided before playback last spoke: the loop decides again from what it says now.
    if (note.epoch != epoch_.load(std::memory_order_relaxed)) return;
    output_missing_.store(false, std::memory_order_release);
    if (note.kind == Kind::playing)
        run_.status(Phase::playing, "Playing from " + note.from.to_string());
    else
        run_.status(Phase::waiting_for_audio, "Waiting for audio");
}

// Under the engine lock, which the audio callback waits on, the statistics are only copied and
// cleared; the line is made after it.
void ReceiveStatus::log_statistics() {
    engine::Engine::Stats stats;
    std::uint64_t target = 0;
    {
        auto locked = run_.engine().lock();
        target = (*locked)->target();
        stats = (*locked)->take_stats();
    }
    engine::add_counts(totals_, stats);
    // The delay while sound last played: the last line comes after playback has let its engine go.
    // Playing on the sender's schedule, with its D: what the link line shows as " · in sync".
    const SyncView sync = *run_.sync().lock();
    char line[80];
    if (sync.in_sync)
        std::snprintf(line, sizeof line, "; delay %.0f ms; in sync, D %.1f ms; ", played_delay_, sync.d_ms);
    else
        std::snprintf(line, sizeof line, "; delay %.0f ms; ", played_delay_);
    run_.log(engine::format_report(stats, target) + line + engine::format_totals(totals_));
    ++reports_;
    run_.link().lock()->reports = reports_;
    run_.wake();
}

void ReceiveStatus::watch_link(Instant at) {
    engine::Engine::Stats since_start = totals_;
    double delay = 0;
    {
        auto locked = run_.engine().lock();
        engine::add_counts(since_start, (*locked)->stats());
        delay = (*locked)->delay_ms();
    }
    link_.add(at, since_start, delay);
    engine::LinkHealth health = link_.health();
    if (health.playing) played_delay_ = health.delay_ms;
    health.reports = reports_;
    // Whoever draws it is woken only when the line it shows changes, not for every reading.
    const auto line = [](const engine::LinkHealth& h) {
        return std::tuple(h.playing, h.weak, h.reports, std::lround(h.delay_ms), std::lround(10 * h.lost_percent));
    };
    bool changed = false;
    {
        auto shown = run_.link().lock();
        changed = line(*shown) != line(health);
        *shown = health;
    }
    // The receive loop notes playing in sync, or joining, without waking anyone: it is told from here.
    const SyncView sync = *run_.sync().lock();
    const auto said = std::pair(sync.in_sync, sync.joining);
    changed = changed || said != shown_sync_;
    shown_sync_ = said;
    if (changed) run_.wake();
}

}  // namespace quillotone::activity
