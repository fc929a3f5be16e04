#include "activity/playback.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/engine.hpp"

namespace quillotone::activity {

namespace {

// How long playback waits before it tries a failed output again.
constexpr auto retry_pause = std::chrono::milliseconds(2000);

// A fresh engine; the volume and the statistics not yet logged carry over (the receive loop logs
// them, also after the last stream). Built outside the lock that the audio callback takes, and the
// old one freed outside it too.
void replace_engine(const Run& run) {
    auto fresh = std::make_unique<engine::Engine>();
    {
        auto engine = run.engine().lock();
        fresh->restore_volume((*engine)->volume());
        fresh->restore_stats((*engine)->stats());
        std::swap(*engine, fresh);
    }
}

}  // namespace

platform::PlaybackLink playback_link(const Run& run) {
    // Waits for the engine lock (lock, not try_lock: a skipped render would be a gap of its own). Its
    // other holders keep it only for one push, a volume change, a copy of the statistics or the swap
    // of an engine built beforehand, so the wait is short.
    return {[run = run.clone()] { return run.running(); }, run.output(),
            [run = run.clone()](std::span<float> stereo, const platform::RenderTime& time) {
                auto engine = run.engine().lock();
                (*engine)->render(stereo, time.rate, time.sounds);
                // What stays queued plays after these frames and what the output held before them.
                (*engine)->set_output_delay(time.ahead + static_cast<std::uint32_t>(stereo.size() / 2), time.rate);
            }};
}

void playback(const Run& run, const std::function<void(std::string_view)>& output_lost) {
    using namespace std::chrono_literals;
    const platform::PlaybackLink link = playback_link(run);
    while (run.running()) {
        const std::string selection = *run.output().lock();
        if (auto r = platform::play(link, selection); !r) {
            // The engine goes before the status says so (the receive loop's push_audio relies on it).
            replace_engine(run);
            output_lost("Waiting for output · " + r.error().message());
            // Sliced so that a stopped run is not held up by the pause.
            for (auto slept = 0ms; slept < retry_pause && run.running(); slept += 100ms)
                std::this_thread::sleep_for(100ms);
        }
        replace_engine(run);  // for the next stream: nothing buffered during the pause plays late
    }
}

}  // namespace quillotone::activity
