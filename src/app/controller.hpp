// The application's controller: the chosen role, the one activity it runs on a worker thread, the
// settings it reads and writes, and the operations behind every control of the window. Whoever
// draws takes a snapshot each frame, hands back intents, and may ask to be woken when something
// shown changes. Main thread only, except the wake hook, which any thread may call.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/nearby_send.hpp"
#include "app/intent.hpp"
#include "app/snapshot.hpp"
#include "base/error.hpp"
#include "platform/platform.hpp"
#include "state/run.hpp"

namespace quillotone::app {

class App {
public:
    // Reads the settings, applies the first-start rule for start at sign-in, lists the outputs and
    // resumes the role chosen last. Fails only when "startup" cannot be written on the first start;
    // everything else that fails becomes the message. With `offer_install` (the window), a first
    // start from outside an installed place (a build or download folder) only offers to install:
    // no activity starts and no sign-in entry is written.
    static Result<std::unique_ptr<App>> open(const std::filesystem::path& home, bool started_at_sign_in,
                                             bool offer_install = false);
    // Teardown: stops and waits for the activity; a send that never had a paired computer is not
    // resumed next time ("mode" becomes "off").
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Starts the chosen role's activity. Errors: "Audio is already active", this computer's identity
    // (receiving), writing "mode".
    Status start() { return start(false); }
    // Takes in an activity that has ended, without waiting for one that has not; its last status
    // becomes the message unless the user stopped it.
    void collect();
    // What to draw now. Receiving, it first takes over what the sending computer changed.
    Snapshot snapshot();
    void apply(const Intent& intent);

    // Called, from any thread, when the status line, the nearby list or the remote state changes.
    // Must not block.
    void set_wake(std::function<void()> wake);

    bool quitting() const { return quitting_; }
    // After "Install Quillotone": the installed program to start in this one's place.
    const std::optional<std::filesystem::path>& restart_into() const { return restart_into_; }
    bool start_minimized() const { return start_minimized_; }
    void minimized() { start_minimized_ = false; }
    // A message from outside the controller (the window's own failures).
    void set_message(std::string message) { message_ = std::move(message); }
    // The running activity's run state, for tests and diagnostics.
    const Run* run() const { return worker_ ? &worker_->run : nullptr; }

private:
    // With `forget_target`, a new send without a paired computer: "target" goes once "mode" is written.
    Status start(bool forget_target);
    struct Worker {
        Run run;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    struct Waker {
        std::mutex mutex;
        std::function<void()> hook;
        void operator()() {
            std::lock_guard lock(mutex);
            if (hook) hook();
        }
    };

    explicit App(std::filesystem::path home);
    void stop_activity();
    void choose(bool stream);
    void refresh_outputs();
    void add_address();
    void toggle_computer(std::size_t index);
    void offer(activity::Choice choice);

    const std::filesystem::path home_;
    std::string output_;
    std::vector<platform::Output> outputs_;
    std::string message_;
    std::optional<Worker> worker_;
    std::shared_ptr<activity::NearbyList> nearby_ = std::make_shared<activity::NearbyList>();
    std::shared_ptr<activity::PickQueue> picks_;
    std::shared_ptr<activity::AddressQueue> addresses_;
    // The input for a receiver's address; it belongs to one activity and goes with it.
    AddressView address_;
    std::vector<net::nearby::Device> shown_devices_;  // as in the last snapshot, for picks by index
    // The computers marked, in the order marked; the loop's own choice replaces it whenever that
    // changes (resumed, taken in, ended).
    activity::Choice selection_;
    activity::Choice seen_chosen_;  // the loop's choice as last taken in
    bool choice_applies_ = false;   // as in the last snapshot
    std::optional<activity::Choice> unsent_;  // a choice the full queue refused: offered again each frame
    std::string own_code_;  // this computer's check code, once receiving has loaded its identity
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
    float height_ = 704;
    std::uint16_t volume_ = 100;
    int speaker_delay_ms_ = 0;
    bool stream_ = false;
    bool choosing_ = true;
    bool startup_ = true;
    bool quitting_ = false;
    bool start_minimized_ = false;
    bool installing_ = false;
    std::optional<std::filesystem::path> restart_into_;
};

}  // namespace quillotone::app
