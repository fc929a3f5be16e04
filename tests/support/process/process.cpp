/*
 * Starts programs for tests and collects their output, and helps tests with temporary directories
 * and real-time scheduling. run_process() prepares ExecArgs, whose environment comes from
 * environment_with(), then forks; the parent feeds the input, polls both output pipes until they
 * end or time runs out, and last reaps the child. The scheduling check runs through in_child(), so
 * this process keeps its own policy.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quillotone::testing {

ExecArgs::ExecArgs(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env)
    : env_strings(environment_with(env)), argv_strings(argv) {
    // Pointers are taken only once both string vectors are complete; growing either later could
    // move the strings and leave envp or args dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv_strings) args.push_back(a.data());
    args.push_back(nullptr);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");

    ExecArgs exec(argv, options.env);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // dup2() clears close-on-exec on the copies, so descriptors 0 to 2 survive execve while
        // the original pipe ends close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(exec.args[0], exec.args.data(), exec.envp.data());
        // Reached only when execve fails; 127 is also what a shell returns for a command not
        // found.
        _exit(127);
    }
    // If the parent kept its own write ends of out and err, read() would never report end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Standard input is small in tests: write it whole, then close.
    std::size_t off = 0;
    while (off < options.input.size()) {
        ssize_t n = write(in[1], options.input.data() + off, options.input.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    close(in[1]);

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    bool timed_out = false;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // A failed poll, such as one interrupted by a signal, goes round again with the remaining
        // time recomputed.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll() skips negative descriptors, so a finished stream can keep its place in
                // the array.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A timeout leaves exit_code at -1, even if the child ended just before the kill.
    if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Splits at the first equals sign only: A=b=c gives name A and value b=c.
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : changes) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/quillotone-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
        if (e.is_directory(ec)) std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

bool can_realtime() {
    return in_child([] {
        sched_param p{};
        p.sched_priority = 1;
        return ::sched_setscheduler(0, SCHED_FIFO, &p) == 0 ? 0 : 1;
    }) == 0;
}

int realtime_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The thread name sits in parentheses and may itself hold spaces or brackets, so counting
        // starts after the last one; the first word then read is field 3.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i)  // the 41st field is the policy
            if (i == 41 && std::stoi(field) == SCHED_FIFO) ++n;
    }
    return n;
}

}  // namespace quillotone::testing
