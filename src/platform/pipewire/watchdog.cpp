#include "platform/pipewire/watchdog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/pipewire/restore.hpp"

namespace quillotone::platform::pipewire {
namespace {

// argv[0] of the child; the hook below runs it before main(), whichever program this is.
constexpr const char* watchdog_name = "quillotone-pipewire-watchdog";
// The child learns on this descriptor whether the parent restored everything itself.
constexpr int parent_fd = 3;

// Waits until the parent says "done" or dies; restores in the second case.
int watch(pid_t parent) {
    std::string said;
    char buffer[64];
    while (true) {
        ssize_t n = ::read(parent_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
        if (said.find("done\n") != std::string::npos) return 0;
    }
    // The capturing process is gone without its teardown; its capture sink went with its
    // connection, the metadata stayed.
    auto core = Core::open();
    if (!core) return 1;
    Lock lock((*core)->loop());
    auto graph = Graph::open(**core, true);
    if (!graph) return 1;
    auto note = read_note(**graph);
    if (!note || note->pid != parent) return 0;
    restore(**graph, *note);
    return (*core)->sync() ? 0 : 1;
}

// Runs from .init_array, before main(), with the program's arguments.
void watchdog_hook(int argc, char** argv, char**) {
    if (argc != 2 || std::strcmp(argv[0], watchdog_name) != 0) return;
    int parent = 0;
    const char* end = argv[1] + std::strlen(argv[1]);
    if (std::from_chars(argv[1], end, parent).ptr != end || parent <= 0) ::_exit(2);
    ::_exit(watch(static_cast<pid_t>(parent)));
}

[[gnu::used, gnu::section(".init_array")]] void (*watchdog_entry)(int, char**, char**) = watchdog_hook;

}  // namespace

Status Watchdog::start() {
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
    std::string name = watchdog_name;
    std::string parent = std::to_string(::getpid());
    char* argv[] = {name.data(), parent.data(), nullptr};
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
        if (sv[1] == parent_fd) ::fcntl(parent_fd, F_SETFD, 0);
        else ::dup2(sv[1], parent_fd);
        // Our caller's output pipes must not stay open in the child.
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
        ::execv("/proc/self/exe", argv);
        int err = errno;
        (void)!::write(exec_check[1], &err, sizeof err);
        ::_exit(127);
    }
    int err = pid < 0 ? errno : 0;
    ::close(sv[1]);
    ::close(exec_check[1]);
    if (pid > 0) {
        ssize_t n;
        while ((n = ::read(exec_check[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (n != sizeof err) err = 0;
        if (err) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ::close(exec_check[0]);
    if (err) {
        ::close(sv[0]);
        return Error("Cannot start the capture watchdog", Error::from_errno(err));
    }
    socket_ = sv[0];
    pid_ = pid;
    return {};
}

void Watchdog::finish() {
    if (socket_ < 0) return;
    // A dead child must not kill us with SIGPIPE.
    (void)!::send(socket_, "done\n", 5, MSG_NOSIGNAL);
    ::close(socket_);
    socket_ = -1;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace quillotone::platform::pipewire
