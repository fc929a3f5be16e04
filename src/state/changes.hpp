// Changing where a receiver plays, how loud and how late its speakers are: one operation for the control server, the window
// and the command line. The setting is written first and nothing else changes when that fails;
// then the running activity's selection, or its volume and engine, follow. No lock is held while
// the file is written. Blocking file I/O: any thread but the real-time ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "state/run.hpp"

namespace quillotone {

// When a setting is written: with the change, or later by the caller (a slider being dragged plays
// each value at once and saves the one where the drag ends).
enum class Save { now, later };

// `id` is an output id, empty for following the system output. With a run, an unchanged selection
// writes nothing. Saved unless `save` is later; then the run's selection follows.
Status change_output(const std::filesystem::path& home, const Run* run, const std::string& id, Save save = Save::now);

// `percent` is 0 to 200 ("Invalid volume" otherwise). Saved unless `save` is later; then the run's
// volume and its engine follow.
Status change_volume(const std::filesystem::path& home, const Run* run, std::uint16_t percent, Save save = Save::now);

// `ms` is the speaker delay, speaker_delay_min_ms to speaker_delay_max_ms (the range error of
// settings::parse_speaker_delay otherwise). Saved unless `save` is later; then the run's value follows.
Status change_speaker_delay(const std::filesystem::path& home, const Run* run, int ms, Save save = Save::now);

}  // namespace quillotone
