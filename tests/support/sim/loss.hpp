// How lost datagrams sound end to end: a recording of the receiver's speakers measured against the
// sound the sender played, where the relay says which datagrams it dropped. Hard silence, steps, and
// the SNR of what filled the lost blocks, found by sliding the pattern of the lost ones along the
// recording. Pure functions, single-threaded test code.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillotone::sim {

// A datagram that was lost: where its frames lay in the stream's own count, and how many.
struct LostBlock {
    double at = 0.0;
    double frames = 0.0;
};

// All interleaved stereo at `rate`.
struct LossRecording {
    std::span<const float> source;    // what played on the sender
    std::span<const float> received;  // the receiver's speakers, recorded
    std::span<const float> sent;      // the sender's monitor, recorded: where the signal left
    double received_start = 0.0, sent_start = 0.0;  // the recordings' first frames, seconds on one clock
    std::span<const LostBlock> lost;  // in any order
    unsigned rate = 48000;
    // The source is a tone of this frequency (Hz): the clean sound is a sine fitted to the received
    // sound around the holes. 0: the source itself, aligned to the received sound piecewise (a
    // receiver trims its rate) and read between its samples.
    double tone = 0.0;
};

struct LossFigures {
    bool ok = false;
    std::string problem;  // when not: "no sound", "too short"

    // The part measured: received frames [from, to), from half a second after the signal's onset
    // to half a second before its end.
    std::size_t from = 0, to = 0;
    double latency_ms = 0.0;  // source to speakers: where the signal starts in each recording
    double silent_share = 0.0;  // hard_silence over the part measured, as a share of it
    double step = 0.0, source_step = 0.0;  // largest_step of the part measured, and of the source

    // Over the stretches where lost blocks played: the clean sound against the difference, pooled
    // and each stretch's median (infinite pooled when nothing was lost; silence scores 0 dB).
    double snr_db = 0.0, median_db = 0.0;
    // Elsewhere, over 64-frame blocks: the median and the worst; with nothing lost, the worst block of
    // the whole part and where it starts, seconds into the part.
    double floor_db = 0.0, worst_db = 0.0, worst_at = 0.0;
    // How far the difference from the clean sound stood out where the lost blocks were placed,
    // against the typical frame, dB per frame (at most 20): near 20 when they were found.
    double found = 0.0;
    std::size_t holes = 0;  // lost blocks placed within the part measured
    std::vector<std::pair<long, long>> stretches;  // their frames [first, last), joined where they meet
    std::vector<double> stretch_db;                // each stretch's SNR, in their order
    std::vector<float> clean;  // the clean sound at every received frame of the part
};

LossFigures measure_loss(const LossRecording& recording);

}  // namespace quillotone::sim
