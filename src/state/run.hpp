// The state of one receiving or sending activity, shared by every thread that takes part in it.
// Each thread holds its own clone; every shared member has its own lock. `running` is read without
// a lock by every loop. Nothing here is real-time safe except `running` and try-locks; the audio
// callback waits on the engine's lock, which every other holder keeps only for one short engine call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "engine/engine.hpp"
#include "engine/link_health.hpp"
#include "net/control/remote.hpp"
#include "state/party.hpp"
#include "state/phase.hpp"
#include "state/sync.hpp"

namespace quillotone {

class Run {
public:
    // A fresh activity: running, empty status, no engine yet, volume 100, no speaker delay, not in
    // sync. Touches no file.
    Run(std::string output, std::filesystem::path log_path);

    // Another handle on the same shared members, with its own copy of the log path.
    Run clone() const { return *this; }

    // Sets the phase and its status line; logs the line only when it differs from the current one.
    void status(Phase phase, std::string_view message) const;
    std::string status_text() const;
    Phase phase() const;
    // Both as they were set together.
    struct StatusLine {
        Phase phase = Phase::none;
        std::string text;
    };
    StatusLine status_line() const;

    // Whoever draws the activity may ask to be woken when something it shows changes: the status
    // line (done here), the nearby list or the remote state (their writers call wake()). Set before
    // any thread of the activity starts; the hook must not block.
    void set_wake(std::function<void()> wake);
    void wake() const;
    // Each new status line is also handed to `echo` (the command line's terminal), in the order the
    // log gets them, on the thread that set it. Set before any thread of the activity starts.
    void set_status_echo(std::function<void(std::string_view)> echo);

    // A line that is news beside the status (a receiver's state among several): logged and echoed
    // like a status line, in order with them, without changing the status.
    void say(std::string_view message) const;

    // Appends one time-stamped line to the activity log; failures are ignored.
    void log(std::string_view message) const;

    const std::filesystem::path& log_path() const { return log_path_; }
    // The settings directory: the log's folder.
    std::filesystem::path home() const { return log_path_.parent_path(); }

    bool running() const { return running_->load(std::memory_order_relaxed); }
    void stop() const { running_->store(false, std::memory_order_relaxed); }
    // A handle that shares every member but `running`, which is a new flag of its own, set: a part of
    // the activity that can be stopped alone (the nearby loop's sender).
    Run with_own_flag() const {
        Run r = *this;
        r.running_ = std::make_shared<std::atomic<bool>>(true);
        return r;
    }

    // The engine sits behind a pointer so the playback thread can replace it in one step. Null until
    // start_engine(): only a receiving run has one.
    Guarded<std::unique_ptr<engine::Engine>>& engine() const { return shared_->engine; }
    // A fresh engine at the run's volume, for a receiving run; takes the volume's lock, then the
    // engine's, as a volume change does.
    void start_engine() const;
    Guarded<std::string>& output() const { return shared_->output; }
    // The remote-settings client of each receiver a sender plays to, by its row's slot: the first is
    // the only one of a lone stream.
    Guarded<control::Remote>& remote(std::size_t row = 0) const { return shared_->remotes[row < max_receivers ? row : 0]; }
    Guarded<std::uint16_t>& volume() const { return shared_->volume; }
    // The check code of the nearby computer a stream goes to, while it does; empty otherwise.
    Guarded<std::string>& peer_code() const { return shared_->peer_code; }
    // The name of the computer this one sends to, as shown, while sending.
    Guarded<std::string>& peer_name() const { return shared_->peer_name; }
    // How the link from the sender is doing, while receiving: updated about once a second.
    Guarded<engine::LinkHealth>& link() const { return shared_->link; }
    // The user's speaker delay in milliseconds (speaker_delay_min_ms to speaker_delay_max_ms): set
    // from the "speaker-delay" setting before the activity starts and by the window as the user
    // changes it; read by the receive loop (try_lock, keeping the last value while it is taken).
    Guarded<int>& speaker_delay_ms() const { return shared_->speaker_delay_ms; }
    // Whether the stream plays on the sender's schedule, and its D: written by the receive loop
    // while a stream plays (not in sync otherwise), read by the window.
    Guarded<SyncView>& sync() const { return shared_->sync; }
    // The receivers a sender plays to and their states: written by the sender's loop (try_lock, as
    // they change), read by the window; empty while not sending.
    Guarded<Party>& party() const { return shared_->party; }

private:
    struct Shared {
        explicit Shared(std::string output_text)
            : output(std::move(output_text)), volume(std::uint16_t{100}) {}
        Guarded<std::unique_ptr<engine::Engine>> engine;
        // The phase and the line, behind a lock of their own held only to copy or replace them, so a
        // reader never waits for a writer's log line. Writers take `status_writer`, which keeps the log in their order.
        // (Not std::atomic<shared_ptr>: libstdc++ 12's load releases its lock relaxed, so its read
        // is not ordered before the next store.)
        struct Line {
            Phase phase = Phase::none;
            std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
        };
        Guarded<Line> status_now;
        InheritingMutex status_writer;
        Guarded<std::string> output;
        std::array<Guarded<control::Remote>, max_receivers> remotes;
        Guarded<std::uint16_t> volume;
        Guarded<std::string> peer_code;
        Guarded<std::string> peer_name;
        Guarded<engine::LinkHealth> link;
        Guarded<int> speaker_delay_ms{speaker_delay_default_ms};
        Guarded<SyncView> sync;
        Guarded<Party> party;
        std::function<void()> wake;
        std::function<void(std::string_view)> status_echo;
    };

    Shared::Line line() const;

    std::filesystem::path log_path_;
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<Shared> shared_;
};

// The log line format: whole seconds since 1970, a space, the message, a line feed.
std::string log_line(std::int64_t unix_seconds, std::string_view message);

// What Run::log does, with its failure: rotates the log past log_limit (to the same name with the
// extension "old", replacing it, even a link there, whose target is left alone), then appends the
// line. The log is private: never through a link ("Cannot write <path>: it is a symbolic link"),
// owner-only (0600), since it holds peers' addresses.
Status append_log(const std::filesystem::path& log_path, std::string_view line);

// Rotation threshold of the activity log, in bytes.
inline constexpr std::uintmax_t log_limit = 2'000'000;

}  // namespace quillotone
