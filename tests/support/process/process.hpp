// Runs a child process the way a user or script would: arguments, environment changes, standard
// input; collects its exit status and both output streams. For tests only.
#pragma once

#include <chrono>
#include <map>
#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace quillotone::testing {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // nullopt removes the variable from the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;
    std::chrono::milliseconds timeout{20'000};
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A process that runs in the background while the test goes on: a receiver, a sender, a daemon.
// Its output goes to files, so a chatty child never blocks on a full pipe. Killed when dropped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits up to `timeout` for the child to end (then kills it) and collects its output.
    ProcessResult wait(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_path_, err_path_;
};

// A fresh directory under /tmp, removed with everything in it when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace quillotone::testing
