// The probes' signal: a 200 Hz tone at -26 dBFS and, from the lead-in on, 5 ms of white noise at -6 dBFS at
// random intervals of 0.5 to 1 s. No two stretches of intervals look alike, so bursts pair without names, and
// the noise correlates with a single sharp peak. Played by a libpulse stream on the recorder's main loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pulse_recorder.hpp"

namespace quillotone::testing {

inline constexpr double burst_tone_amp = 0.05;
// Onsets: the high-passed tone stays near 0.0007, a burst's differences reach 0.5 and more.
inline constexpr float burst_onset_threshold = 0.02f;
inline constexpr std::uint64_t burst_onset_holdoff = probe_rate / 5;
// Hard silence: a 200 Hz tone at this level is under 1e-5 for well under a frame.
inline constexpr float burst_silence_floor = 1e-5f;
inline constexpr float burst_heard_level = 0.5f * static_cast<float>(burst_tone_amp);

class BurstPlayer {
public:
    // Bursts from `lead_s` for `duration_s`, their intervals drawn from `seed`.
    BurstPlayer(double lead_s, double duration_s, unsigned seed);
    BurstPlayer(const BurstPlayer&) = delete;
    BurstPlayer& operator=(const BurstPlayer&) = delete;

    // Starts playing into `sink`; the stream writes as the server asks.
    void start(pa_mainloop* ml, pa_context* c, const std::string& sink);
    void stop() { stream_.reset(); }
    std::size_t bursts() const { return starts_.size(); }

private:
    static void on_write(pa_stream* s, size_t bytes, void* ud);

    Stream stream_;
    std::uint64_t frame_ = 0;
    std::vector<std::uint64_t> starts_;  // first frame of each burst
    std::vector<float> noise_;           // burst_frames per burst
    std::size_t next_ = 0;               // first burst not yet wholly played
    std::vector<float> scratch_;
};

}  // namespace quillotone::testing
