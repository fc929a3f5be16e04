/*
 * Starts a copy of the running executable that outlives its parent, and carries lines to it over a
 * socket pair. start forks and execs, and a second, close-on-exec pipe tells the parent whether
 * the exec worked. The parent then sends newline-terminated lines, which read_until_done splits
 * apart in the child. The end of the socket is itself the signal that the parent has died, so
 * finish has to say "done" before it closes.
 */
#include "platform/watchdog_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quillotone::platform {

bool read_until_done(const std::function<void(std::string_view line)>& line) {
    std::string pending;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(watchdog_child_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of stream and a read error both count as the parent being gone; a last line without
        // its newline is dropped.
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t at;
        // One read may hold several lines or part of one: "sink a\nprev" hands over "sink a" and
        // keeps "prev" for the next read.
        while ((at = pending.find('\n')) != std::string::npos) {
            const std::string_view said = std::string_view(pending).substr(0, at);
            if (said == "done") return true;
            // The view points into `pending` and dies with the erase below, so the callback must
            // copy what it keeps.
            line(said);
            pending.erase(0, at + 1);
        }
    }
}

Status WatchdogChild::start(const char* name, const std::string& arg) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return Error::from_errno(errno);
    // Closed by a successful exec; otherwise the child writes its errno here.
    int exec_check[2];
    if (::pipe2(exec_check, O_CLOEXEC) < 0) {
        int err = errno;
        ::close(sv[0]);
        ::close(sv[1]);
        return Error::from_errno(err);
    }
    // Everything the child needs is made before fork: only async-signal-safe calls follow there.
    std::string name_arg = name;
    std::string arg_copy = arg;
    char* argv[] = {name_arg.data(), arg_copy.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        // Its own session, deaf to the signals that end the parent, so it outlives it.
        ::setsid();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::sigaction(sig, &ignore, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 clears close-on-exec on its copy but does nothing when both descriptors are equal,
        // so in that case the flag is cleared by hand.
        if (sv[1] == watchdog_child_fd) ::fcntl(watchdog_child_fd, F_SETFD, 0);
        else ::dup2(sv[1], watchdog_child_fd);
        // Our caller's output pipes must not stay open in the child.
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
        ::execv("/proc/self/exe", argv);
        int err = errno;
        (void)!::write(exec_check[1], &err, sizeof err);
        ::_exit(127);
    }
    // Taken before the closes below, which may change errno.
    int err = pid < 0 ? errno : 0;
    ::close(sv[1]);
    ::close(exec_check[1]);
    if (pid > 0) {
        ssize_t n;
        while ((n = ::read(exec_check[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        // A successful exec closes the pipe and the read returns 0; only a full int means that the
        // exec failed.
        if (n != sizeof err) err = 0;
        if (err) {
            // The failed child has exited or is about to, and is reaped so that no zombie stays.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ::close(exec_check[0]);
    if (err) {
        ::close(sv[0]);
        return Error("Cannot start the capture watchdog", Error::from_errno(err));
    }
    // Set only on success: a failed start on a new object leaves -1 here, and send and finish then
    // do nothing.
    socket_ = sv[0];
    pid_ = pid;
    return {};
}

void WatchdogChild::send(std::string_view line) {
    if (socket_ < 0) return;
    std::string text(line);
    text += '\n';
    // A dead child must not kill us with SIGPIPE.
    (void)!::send(socket_, text.data(), text.size(), MSG_NOSIGNAL);
}

void WatchdogChild::finish() {
    if (socket_ < 0) return;
    send("done");
    ::close(socket_);
    // Makes a second finish, such as the destructor's after an explicit one, return at once.
    socket_ = -1;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace quillotone::platform
