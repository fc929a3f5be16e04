// A program running in the background for a test: its own environment changes, standard output
// into a file; stopped (SIGTERM, then SIGKILL) and reaped when dropped. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillotone::testing {

class Child {
public:
    using Env = std::map<std::string, std::optional<std::string>>;
    // Starts argv[0] (a path) with the environment changes; standard input is /dev/null, standard
    // output goes to `out_path` when given, else to /dev/null; standard error goes to `err_path`.
    Child(const std::vector<std::string>& argv, const Env& env = {}, const std::string& out_path = "",
          const std::string& err_path = "");
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends the signal; no effect once the child has ended.
    void signal(int sig);
    // Waits up to `timeout` for the end; its exit code, or -1 when killed or still running.
    int wait(std::chrono::milliseconds timeout);
    // Asks politely, then kills; returns the exit code as wait() does.
    int stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Polls `done` every 10 ms until it holds or `timeout` passed; true when it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout);

}  // namespace quillotone::testing

#include <thread>

template <class F>
bool quillotone::testing::eventually(F done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
