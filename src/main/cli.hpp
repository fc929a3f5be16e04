// The command line: start-up sequence, dispatch and the printing of results. Runs on the main
// thread; the receiving and sending commands block until their activity ends.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace quillotone::cli {

inline constexpr std::string_view usage =
    "quillotone [app|install (Windows/Linux)|outputs|output ID|nearby [IP]|discover|keygen|import-key|"
    "configure receive/send [IP]/off/speaker-delay MS|receive|send HOST [HOST…]|autostart on/off|status|code]";

// Runs the start-up sequence and the command named by args[0] (no arguments means `app`).
Status main_result(const std::vector<std::string>& args);

// Reports a fatal error: one line on standard error, the same text without line feed in
// "error.log" (skipped silently when the settings directory or the write fails).
void report(const Error& error);

}  // namespace quillotone::cli
