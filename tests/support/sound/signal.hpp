// Test signals for the sound-server tests: a WAV file for the servers' players, and sim's tones and
// measurements under the names these tests use. Plain functions for the test thread.
#pragma once

#include <string>
#include <vector>

#include "sim/analysis.hpp"
#include "sim/signal.hpp"

namespace quillotone::testing {

// A 32-bit float WAV file.
void write_wav(const std::string& path, const std::vector<float>& samples, unsigned rate, unsigned channels);

using sim::db;
using sim::ending;
using sim::frequency;
using sim::hard_silence;
using sim::onset;
using sim::peak;
using sim::rms;
using sim::sine;
using sim::steady_rms;

}  // namespace quillotone::testing
