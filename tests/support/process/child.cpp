/*
 * Runs a program as a child process with its output sent to files, and makes sure it is gone when
 * its owner is destroyed. The constructor forks and execs; afterwards running() polls for the exit
 * without blocking and stores the status. The signalling, waiting and stopping code relies on that
 * poll, so a reaped pid, which the kernel may reuse, gets no signal.
 */
#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "process.hpp"

extern char** environ;

namespace quillotone::testing {

Child::Child(const std::vector<std::string>& argv, const Env& env, const std::string& out_path,
             const std::string& err_path) {
    // Built before the fork, since allocating in the child could deadlock on a heap lock another
    // thread held.
    ExecArgs exec(argv, env);
    const std::string out = out_path.empty() ? "/dev/null" : out_path;
    const std::string err = err_path.empty() ? "/dev/null" : err_path;

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execve(exec.args[0], exec.args.data(), exec.envp.data());
        ::_exit(127);
    }
}

// The source's pid becomes -1, so its destructor won't stop the moved process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), status_(other.status_) {}

Child::~Child() {
    if (pid_ > 0) stop();
}

bool Child::running() {
    if (pid_ <= 0 || reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

void Child::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!reaped_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Child::stop() {
    signal(SIGTERM);
    // A child killed by SIGTERM also yields -1; running() tells it from a timeout.
    if (wait(std::chrono::milliseconds(3000)) == -1 && running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
        return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace quillotone::testing
