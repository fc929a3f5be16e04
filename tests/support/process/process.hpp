// Runs a child process the way a user or script would: arguments, environment changes, standard
// input; collects its exit status and both output streams. For tests only.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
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

// This process's environment with the changes applied, as "NAME=value" texts for execve.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// What execve takes, made before a fork (the child may only make async-signal-safe calls). Stays
// where it was made: the pointers point into its own strings.
struct ExecArgs {
    ExecArgs(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env);
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

    std::vector<std::string> env_strings, argv_strings;
    std::vector<char*> envp, args;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs `body` in a forked child that ends with its result; the child's exit code, 100 when it did
// not exit (a signal).
template <class F>
int in_child(F&& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// How many threads of this process run under SCHED_FIFO.
int realtime_threads();
// Whether this process may schedule a thread in real time (tried in a child).
bool can_realtime();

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
