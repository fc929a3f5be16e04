/*
 * Each change is checked, then saved, then applied to the run if there is one, so a failed write
 * leaves the run as it was.
 */
#include "state/changes.hpp"

#include "state/settings.hpp"

namespace quillotone {

Status change_output(const std::filesystem::path& home, const Run* run, const std::string& id, Save save) {
    // The lock is let go as this condition ends, before the file is written.
    if (run && *run->output().lock() == id) return {};
    if (save == Save::now)
        if (auto w = settings::write(home, "output", id); !w) return w;
    if (run) *run->output().lock() = id;
    return {};
}

Status change_volume(const std::filesystem::path& home, const Run* run, std::uint16_t percent, Save save) {
    if (percent > 200) return Error("Invalid volume");
    if (save == Save::now)
        if (auto w = settings::write(home, "volume", std::to_string(percent)); !w) return w;
    if (run) {
        // The volume before the engine: the only nesting of the run state's locks.
        auto volume = run->volume().lock();
        *volume = percent;
        // Without an engine the stored volume is enough: start_engine reads it when it makes one.
        if (auto engine = run->engine().lock(); *engine) (*engine)->set_volume(percent);
    }
    return {};
}

}  // namespace quillotone
