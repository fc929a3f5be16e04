#include "activity/receive_status.hpp"

#include <chrono>

#include "base/spawn.hpp"
#include "engine/engine.hpp"

namespace quillotone::activity {

ReceiveStatus::ReceiveStatus(Run run) : run_(std::move(run)) {
    writer_ = spawn([this] {
        Note note;
        while (true) {
            notes_.wait_dequeue(note);
            if (note.kind == Kind::done) break;
            write(note);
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

void ReceiveStatus::output_lost(std::string_view status) {
    std::lock_guard lock(playback_word_);
    output_missing_.store(true, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_release);
    run_.status(status);
}

void ReceiveStatus::write(const Note& note) {
    if (note.kind == Kind::statistics) {
        log_statistics();
        return;
    }
    std::lock_guard lock(playback_word_);
    // Decided before playback last spoke: the loop decides again from what it says now.
    if (note.epoch != epoch_.load(std::memory_order_relaxed)) return;
    output_missing_.store(false, std::memory_order_release);
    run_.status(note.kind == Kind::playing ? "Playing from " + note.from.to_string() : "Waiting for audio");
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
    run_.log(engine::format_report(stats, target) + "; " + engine::format_totals(totals_));
}

}  // namespace quillotone::activity
