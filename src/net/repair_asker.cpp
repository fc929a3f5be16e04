#include "net/repair_asker.hpp"

#include <algorithm>
#include <cmath>

namespace quillotone::net {
namespace {

bool overlaps(std::uint32_t a, std::uint32_t a_frames, std::uint32_t b, std::uint32_t b_frames) {
    // Offsets modulo 2^32, as positions wrap.
    const std::int64_t b_from_a = static_cast<std::int32_t>(b - a);
    return b_from_a < static_cast<std::int64_t>(a_frames) && -b_from_a < static_cast<std::int64_t>(b_frames);
}

double ms_between(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

constexpr double frames_per_ms = 48.0;

}  // namespace

double RepairAsker::retry_ms() const { return std::max(1.0, 1.5 * round_trip_ms_ + 0.5); }

double RepairAsker::reach_ms() const { return 1.25 * round_trip_ms_ + 0.5; }

RepairAsker::Asked* RepairAsker::find(std::uint32_t position, std::uint32_t frames) {
    for (Asked& a : asked_)
        if (a.tries > 0 && overlaps(a.position, a.frames, position, frames)) return &a;
    return nullptr;
}

RepairAsker::Asked* RepairAsker::free_slot() {
    for (Asked& a : asked_)
        if (a.tries == 0) return &a;
    return nullptr;
}

std::span<const RepairEntry> RepairAsker::due(std::span<const Missing> missing, Instant now, std::uint32_t budget) {
    // Holes no longer missing were filled, played or left the engine's log: forgotten first, so
    // that their places serve the new ones.
    for (Asked& a : asked_) a.seen = false;
    for (const Missing& m : missing)
        if (Asked* a = m.frames ? find(m.position, m.frames) : nullptr) a->seen = true;
    for (Asked& a : asked_)
        if (!a.seen) {
            // Its repair may still come, too late: it tells the round trip all the same.
            if (a.tries > 0) {
                recent_[next_recent_] = a;
                next_recent_ = (next_recent_ + 1) % recent_.size();
            }
            a = {};
        }
    // Over the cap, nothing is asked and nothing counts as tried: it is asked at the next chance.
    if (requests_.next_allowed() > now) return {};
    std::size_t count = 0;
    for (const Missing& m : missing) {
        if (m.frames == 0 || count == entries_.size() || budget == 0) continue;
        Asked* a = find(m.position, m.frames);
        if (a && (a->tries >= tries || ms_between(a->at, now) < retry_ms())) continue;
        // The frames that play before a repair asked now can be here stay concealed: ask for the
        // rest. The engine takes a repair that reaches an end of what is still concealed, and the
        // hole's end is one whatever played before it, so the entries go back to front: each repair,
        // in the order sent, reaches the end of what is left.
        const double late_ms = reach_ms() - m.due_ms;
        const auto skip = late_ms > 0 ? static_cast<std::uint32_t>(std::min(std::ceil(late_ms * frames_per_ms), 1e9)) : 0u;
        if (skip >= m.frames) {
            if (a) a->tries = tries;  // too late for another try: no wake-up waits for it
            continue;
        }
        if (!a && !(a = free_slot())) continue;
        const std::uint32_t wanted = std::min(m.frames - skip, budget);
        std::uint32_t asked = 0;
        while (asked < wanted && count < entries_.size()) {
            const std::uint32_t n = std::min<std::uint32_t>(wanted - asked, repair_max_frames);
            const std::uint32_t at = m.position + m.frames - asked - n;
            entries_[count++] = {at, static_cast<std::uint16_t>(n)};
            asked += n;
        }
        budget -= asked;
        *a = {m.position + m.frames - asked, asked, now, a->tries + 1, true};
    }
    if (count == 0) return {};
    (void)requests_.allow(now);
    return std::span(entries_).first(count);
}

void RepairAsker::arrived(std::uint32_t position, Instant now) {
    for (auto* list : {&asked_, &recent_})
        for (Asked& a : *list) {
            if (a.tries == 0 || !overlaps(a.position, a.frames, position, 1)) continue;
            // A repair that answers the second try may be the first try's, late: either way the link
            // took at least this long, which is what the next retry should wait for.
            const double sample = ms_between(a.at, now);
            round_trip_ms_ += (sample - round_trip_ms_) / 8.0;
            if (list == &recent_) a = {};  // one sample a hole
            return;
        }
}

std::optional<Instant> RepairAsker::next_retry() const {
    std::optional<Instant> next;
    const auto wait = std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double, std::milli>(retry_ms()));
    for (const Asked& a : asked_)
        if (a.tries > 0 && a.tries < tries && (!next || a.at + wait < *next)) next = a.at + wait;
    // Not before the cap allows another request.
    if (next && *next < requests_.next_allowed()) next = requests_.next_allowed();
    return next;
}

void RepairAsker::clear() {
    asked_ = {};
    recent_ = {};
    round_trip_ms_ = 3.0;
}

}  // namespace quillotone::net
