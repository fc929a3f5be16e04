// The receiver's side of loss repair: which missing frames to ask the sender for, and when. A hole
// is asked for as soon as it is seen, once more if its audio has not come after about one and a
// half round trips, and only for the frames that a repair can still reach before they play;
// requests are capped so that a link that loses everything cannot turn them into a flood. Owned by the receive loop; fixed
// storage, allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "base/rate.hpp"
#include "net/extension.hpp"

namespace quillotone::net {

// Frames the receiver concealed and could still put right: from `position`, `frames` of them, the
// first due to be played in `due_ms` (at or below 0: being played, too late to ask).
struct Missing {
    std::uint32_t position = 0;
    std::uint32_t frames = 0;
    double due_ms = 0;
};

class RepairAsker {
public:
    static constexpr int tries = 2;
    // Holes followed at once; a ninth waits for one of them to be filled or given up.
    static constexpr std::size_t followed = 8;

    // The entries of the request to send now for what is `missing` (empty: none), asking for at most
    // `budget` frames in all (the accept's request size).
    std::span<const RepairEntry> due(std::span<const Missing> missing, Instant now, std::uint32_t budget);
    // A repair of frames from `position` was taken: the round trip since it was last asked for.
    void arrived(std::uint32_t position, Instant now);
    // A new stream or binding: nothing asked is followed.
    void clear();
    // When a hole asked for once may be asked for again, if one waits for its second try: the
    // receive loop looks then even if nothing arrives.
    std::optional<Instant> next_retry() const;

    // The smoothed round trip between a request and its repair.
    double round_trip_ms() const { return round_trip_ms_; }
    // How long a hole waits for its repair before it is asked for again.
    double retry_ms() const;
    // How soon a repair asked for now is likely here: the frames due before then are not asked for.
    double reach_ms() const;

private:
    struct Asked {
        std::uint32_t position = 0;  // what it asked for last
        std::uint32_t frames = 0;
        Instant at{};
        int tries = 0;
        bool seen = false;  // still missing at the latest call
    };
    Asked* find(std::uint32_t position, std::uint32_t frames);
    Asked* free_slot();

    std::array<Asked, followed> asked_{};
    // Holes no longer followed (played or filled), kept a while for the round trip of a late repair.
    std::array<Asked, followed> recent_{};
    std::size_t next_recent_ = 0;
    std::array<RepairEntry, repair_request_entries> entries_{};
    // 200 requests a second, 8 at once: 5 % loss asks 30 a second.
    RateBucket<8, 5000> requests_;
    double round_trip_ms_ = 3.0;  // good Wi-Fi's; a wired link's comes in with the first repairs
};

}  // namespace quillotone::net
