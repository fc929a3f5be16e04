// The frame every backend runs a capture in, and the texts the sender shows for it: the session
// starts under the server's lock, is polled for a failure while the caller runs, and stops under
// the lock. The capture thread's; not real-time safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace quillotone::platform {

// A capture that found no server to record from.
inline Error no_capture_server(const Error& cause) {
    return Error("Cannot start recording: no sound server (" + cause.message() + ")");
}

// `Session` has Status start() and void stop(), called under the lock, and std::string failure(),
// empty while all is well, callable from any thread. `under_lock(f)` runs f holding the backend's
// loop lock. Success when `running` turned false; an error when the session failed to start or
// failed on the way.
template <class Session, class UnderLock>
Status drive_capture(const std::function<bool()>& running, Session& session, UnderLock under_lock) {
    Status started;
    under_lock([&] {
        started = session.start();
        if (!started) session.stop();
    });
    if (!started) return Error("Cannot start recording: " + started.error().report());
    while (running() && session.failure().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string failure;
    under_lock([&] {
        failure = session.failure();
        session.stop();
    });
    if (!failure.empty()) return Error("Recording stopped: " + failure);
    return {};
}

}  // namespace quillotone::platform
