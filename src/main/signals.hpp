// Ctrl-C and SIGTERM end a running activity cleanly: the signals are blocked in every thread and
// one watcher thread turns them into a stop of the activity's run state, so the activity tears
// down (threads joined, capture sink removed) and the command exits normally.
#pragma once

#include <functional>

#include "base/error.hpp"
#include "state/run.hpp"

namespace quillotone::cli {

// Runs `activity` with SIGINT and SIGTERM turned into run.stop(). Must be called before the
// activity starts any thread, so every thread inherits the blocked signals.
Status until_signal(const Run& run, const std::function<Status()>& activity);
// The same with `on_signal` called (on the watcher thread) for each signal.
Status until_signal(const std::function<void()>& on_signal, const std::function<Status()>& activity);

}  // namespace quillotone::cli
