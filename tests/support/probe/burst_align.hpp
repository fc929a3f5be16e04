// Finding one signal's noise bursts in two recordings and the offset between them, to a few microseconds.
// Used by sync_probe: a recording is a mono sample vector plus, per delivered fragment, the frame index and
// the CLOCK_MONOTONIC instant that frame left the sound server.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillotone::testing {

// The instant a recording's frames were rendered, from its fragments' stamps. A stamp can only be late
// (the recorder woke after the server delivered), never early, so the timing is the lower envelope of
// (stamp − frame / rate): the lower convex hull of the stamps within `window_s` either side, which also
// follows a sink that runs a few hundred ppm off CLOCK_MONOTONIC.
class Timeline {
public:
    struct Stamp {
        std::uint64_t frame = 0;
        double t = 0;  // seconds
    };

    Timeline(std::vector<Stamp> stamps, double rate, double window_s = 5.0);

    // Seconds at which (fractional) frame n was rendered; NaN without stamps.
    double time_of(double n) const;

private:
    std::vector<Stamp> stamps_;
    double rate_;
    double window_frames_;
};

// x[n] − x[n−2]: a band pass that takes a low steady tone under the bursts down by 25 dB and more (200 Hz:
// 26 dB) and keeps the noise, with nothing left at the Nyquist frequency, where interpolation would fail.
std::vector<float> high_pass(const std::vector<float>& x);

// Onsets in a band-passed recording: the first sample whose magnitude passes `threshold` after at least
// `holdoff` frames under it.
std::vector<std::uint64_t> find_onsets(const std::vector<float>& hp, float threshold, std::uint64_t holdoff);

// Where the burst at `ref_onset` in `ref` lies in `out`: the fractional frame of `out` that holds ref's frame
// `ref_onset`, from the cross-correlation of the two band-passed recordings over the burst (`before` frames
// ahead of the onset, `length` in all) at lags within `search` frames of `coarse_lag`, refined between lags by
// interpolating the correlation. `score` is the normalised correlation at the peak (1: the same waveform).
struct Match {
    double out_frame = 0;
    double score = 0;
};
std::optional<Match> match_burst(const std::vector<float>& ref_hp, const std::vector<float>& out_hp,
                                 std::uint64_t ref_onset, std::int64_t coarse_lag, std::int64_t search = 48,
                                 std::uint64_t before = 48, std::uint64_t length = 336);

// Pairs each reference onset time with the output onset one latency later. The latency is first chosen by
// vote (the lag between any two onsets, within [0, max_latency_s], that the most reference onsets agree with
// to 3 ms), then followed onset by onset within `track_s`, so a latency that drifts or steps stays paired.
// Returns for each reference onset the index of its output onset, or -1.
std::vector<long> pair_onsets(const std::vector<double>& ref_t, const std::vector<double>& out_t,
                              double max_latency_s = 3.0, double track_s = 0.1);

// Runs of hard silence (|x| ≤ floor) at least `min_frames` long, after the first sample at or above `heard`:
// (first frame, length in frames).
std::vector<std::pair<std::uint64_t, std::uint64_t>> find_silences(const std::vector<float>& x, float floor,
                                                                   float heard, std::uint64_t min_frames);

}  // namespace quillotone::testing
