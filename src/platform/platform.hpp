// The audio layer's seam: output listing, playback, pacing and system-mix capture. One declaration
// for every backend; the backend is chosen at build time. Called from the command line, the playback
// thread and the capture thread; nothing here is real-time safe (the callbacks behind it are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "main/run.hpp"

namespace quillotone::platform {

struct Output {
    std::string id;    // stable across runs: "pulse:" + sink name on this backend
    std::string name;  // human-readable
    bool operator==(const Output&) const = default;
};

// Every output in the server's order, without our own capture sink.
Result<std::vector<Output>> outputs();
// outputs() with duplicate names numbered.
Result<std::vector<Output>> named_outputs();
// The numbering rule alone: each name shared by several entries gets " (n)", n counting from 1 in
// list order; unique names and the order stay as they are.
std::vector<Output> name_outputs(std::vector<Output> list);

// Plays the run's engine on the selected output (the default output when `selection` is empty)
// until the stream fails or the selection, the default output or `running` changes. Success means
// "open the output again".
Status play(Run run, const std::string& selection);
// The playback thread body: play, retry after failures, replace the engine; until run.running()
// is false.
void playback(Run run);
// Keeps the output whose name equals `name` running with silence. Returns only with an error.
Status pace(const std::string& name);

// What capture hands its audio to (the sender's input adapter, adapted).
struct CaptureTarget {
    std::function<void(std::uint32_t rate)> set_source_rate;  // called once before the first block
    // Interleaved float samples, at most 320 values per call; runs on the audio thread, must not block.
    std::function<void(const float* samples, std::size_t count, unsigned channels)> deliver;
};

// Captures everything the computer plays, muted locally while captured, until run.running() is
// false (success) or an error.
Status capture(Run run, CaptureTarget target);

}  // namespace quillotone::platform
