#include "platform/pulse/watchdog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "platform/pulse/restore.hpp"

namespace quillotone::platform::pulse {
namespace {

// argv[0] of the child; the hook below runs it before main(), whichever program this is.
constexpr const char* watchdog_name = "quillotone-capture-watchdog";
// The child reads the parent's notes on this descriptor.
constexpr int notes_fd = 3;

std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Applies one note; false for "done".
bool apply(Placement& p, std::string_view line) {
    auto space = line.find(' ');
    std::string_view word = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word == "done") return false;
    if (word == "module") {
        if (auto n = number(rest)) p.module = *n;
    } else if (word == "sink") {
        p.sink = rest;
    } else if (word == "previous") {
        p.previous = rest;
    } else if (word == "origin") {
        auto gap = rest.find(' ');
        if (gap == std::string_view::npos) return true;
        if (auto n = number(rest.substr(0, gap))) p.origins[*n] = std::string(rest.substr(gap + 1));
    }
    return true;
}

int watch(const char* server) {
    Placement placement;
    std::string pending;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(notes_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
            if (!apply(placement, std::string_view(pending).substr(0, at))) return 0;
            pending.erase(0, at + 1);
        }
    }
    // The capturing process is gone without its teardown.
    auto c = Connection::open(server);
    if (!c) return 1;
    Lock lock((*c)->mainloop());
    restore(**c, placement);
    return 0;
}

// Runs from .init_array, before main(), with the program's arguments.
void watchdog_hook(int argc, char** argv, char**) {
    if (argc != 2 || std::strcmp(argv[0], watchdog_name) != 0) return;
    ::_exit(watch(argv[1]));
}

[[gnu::used, gnu::section(".init_array")]] void (*watchdog_entry)(int, char**, char**) = watchdog_hook;

}  // namespace

Status Watchdog::start(const std::string& server) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return Error::from_errno(errno);
    // Everything the child needs is made before fork: only async-signal-safe calls follow there.
    std::string name = watchdog_name;
    std::string server_arg = server;
    char* argv[] = {name.data(), server_arg.data(), nullptr};
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(sv[0]);
        ::close(sv[1]);
        return Error::from_errno(err);
    }
    if (pid == 0) {
        // Its own session, deaf to the signals that end the parent, so it outlives it.
        ::setsid();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::sigaction(sig, &ignore, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (sv[1] == notes_fd) ::fcntl(notes_fd, F_SETFD, 0);
        else ::dup2(sv[1], notes_fd);
        // Our caller's output pipes must not stay open in the child.
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    ::close(sv[1]);
    socket_ = sv[0];
    pid_ = pid;
    return {};
}

void Watchdog::send(std::string_view line) {
    if (socket_ < 0) return;
    std::string text(line);
    text += '\n';
    // A dead child must not kill us with SIGPIPE.
    (void)!::send(socket_, text.data(), text.size(), MSG_NOSIGNAL);
}

void Watchdog::note_module(std::uint32_t index) { send("module " + std::to_string(index)); }
void Watchdog::note_sink(const std::string& name) { send("sink " + name); }
void Watchdog::note_previous(const std::string& name) { send("previous " + name); }
void Watchdog::note_origin(std::uint32_t input, const std::string& sink) {
    send("origin " + std::to_string(input) + " " + sink);
}

void Watchdog::finish() {
    if (socket_ < 0) return;
    send("done");
    ::close(socket_);
    socket_ = -1;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace quillotone::platform::pulse
