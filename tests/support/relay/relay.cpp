#include "relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillotone::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds, so that a runaway test cannot fill the machine.
constexpr std::size_t most_pending = 20000;
constexpr std::size_t most_passages = 1'000'000;
// Each client address and port costs one socket; datagrams from a client beyond this number are
// dropped unrecorded.
constexpr std::size_t most_clients = 64;
// How long the thread sleeps at most, so that it sees a stop.
constexpr auto idle_wait = 20ms;

sockaddr_in address(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
    return a;
}

// The port fills the low 16 bits and the address the 32 above, so two clients never share a key.
// Both stay in network byte order, as keys are only compared.
std::uint64_t key(const sockaddr_in& a) { return (std::uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; }

// A non-blocking UDP socket bound to `at`, with room for bursts.
int udp_socket(const sockaddr_in& at) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("relay socket: ") + std::strerror(errno));
    int size = 1 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        // close() may overwrite errno, so the reason for the failed bind is kept first.
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("relay bind: ") + std::strerror(err));
    }
    return fd;
}

// splitmix64: small, and the same numbers from a seed everywhere.
std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

Relay::Relay(const Host& front, const Host& back, const std::string& target_ip, std::uint16_t port, std::uint64_t seed)
    : target_(address(target_ip, port)) {
    sides_[0].random = seed;
    // The complement gives the way back a sequence of its own, so traffic one way does not shift
    // the decisions made the other way.
    sides_[1].random = ~seed;
    {
        // A socket stays in the network namespace it was created in, so only its creation has to
        // happen on the front host.
        InNamespace in(front);
        listener_ = udp_socket(address("0.0.0.0", port));
    }
    // Started last, once the listener and both generators are set. The host is captured by value
    // because the thread outlives the constructor's argument.
    thread_ = std::thread([this, back] { run(back); });
}

Relay::~Relay() {
    // The thread notices the flag within about one idle wait. The sockets are closed only after
    // the join, since it may still be polling them.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [k, fd] : upstream_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

void Relay::impair(Way way, const Impairment& i) {
    std::lock_guard lock(mutex_);
    // Applies to datagrams that arrive from now on; those already queued keep their due times.
    sides_[int(way)].impairment = i;
}

void Relay::cut(std::chrono::milliseconds length) {
    std::lock_guard lock(mutex_);
    // Replaces the end of any earlier outage, so a shorter cut shortens it and a length of zero
    // ends it.
    cut_until_ = Clock::now() + length;
}

std::vector<Passage> Relay::passages() const {
    std::lock_guard lock(mutex_);
    return passages_;
}

bool Relay::lose(const Impairment& i, bool& bad, double draw) {
    if (i.burst <= 1) return draw < i.loss;
    // The bad state is entered so that it holds `loss` of the datagrams: p / (p + 1 / burst) = loss.
    bad = bad ? draw >= 1 / i.burst : draw < i.loss / ((1 - i.loss) * i.burst);
    return bad;
}

// The top 53 bits, scaled by 2^-53, give an even value from 0 up to but not including 1. Compared
// with <, a chance of 0 never hits and a chance of 1 always does.
double Relay::draw(Side& side) { return double(next(side.random) >> 11) * 0x1.0p-53; }

bool Relay::cut_now(Clock::time_point t) const {
    std::lock_guard lock(mutex_);
    return t < cut_until_;
}

Relay::Traffic Relay::traffic(Way way) const {
    std::lock_guard lock(mutex_);
    return traffic_[int(way)];
}

// Takes the mutex itself, so a caller must not hold it; arrive() therefore writes its own record
// of a loss while locked.
void Relay::note(const Pending& p, Passage::Fate fate) {
    if (p.way != Way::forward) return;
    std::lock_guard lock(mutex_);
    if (passages_.size() >= most_passages) return;
    Passage n{fate, p.bytes.size(), {}, p.copy};
    std::memcpy(n.head.data(), p.bytes.data(), std::min(p.bytes.size(), n.head.size()));
    passages_.push_back(n);
}

// A separate socket for each client means the socket an answer comes in on tells whose it is.
// Returns -1 when the client limit is reached.
int Relay::upstream(const sockaddr_in& client) {
    if (auto it = upstream_.find(key(client)); it != upstream_.end()) return it->second;
    if (upstream_.size() >= most_clients) return -1;
    int fd = udp_socket(address("0.0.0.0", 0));  // on the back host: the thread lives there
    upstream_[key(client)] = fd;
    client_of_[fd] = client;
    return fd;
}

void Relay::arrive(Way way, const sockaddr_in& client, const std::uint8_t* data, std::size_t size) {
    const auto t = Clock::now();
    Pending p{t, order_++, way, client, std::vector<std::uint8_t>(data, data + size), false};
    if (cut_now(t)) return note(p, Passage::cut);
    std::lock_guard lock(mutex_);
    ++traffic_[int(way)].datagrams;
    traffic_[int(way)].bytes += size;
    Side& side = sides_[int(way)];
    const Impairment& i = side.impairment;
    // Every datagram takes the same draws, so one seed gives one sequence of decisions.
    const double drop = draw(side), late = draw(side), back = draw(side), twice = draw(side);
    const double copy_back = draw(side);
    if (lose(i, side.bad, drop)) {
        if (way == Way::forward && passages_.size() < most_passages) {
            Passage n{Passage::lost, size, {}, false};
            std::memcpy(n.head.data(), data, std::min(size, n.head.size()));
            passages_.push_back(n);
        }
        return;
    }
    if (pending_.size() + 2 > most_pending) return;
    p.due = t + std::max(0us, i.delay + std::chrono::microseconds(std::int64_t((2 * late - 1) * double(i.jitter.count()))));
    if (back < i.reorder) {
        p.due += i.hold;
    } else {
        p.due = std::max(p.due, side.last_due);
        side.last_due = p.due;
    }
    if (twice < i.duplicate) {
        Pending c{p.due + (copy_back < i.reorder ? i.hold : 0us), order_++, way, client, p.bytes, true};
        pending_.push(std::move(p));
        pending_.push(std::move(c));
    } else {
        pending_.push(std::move(p));
    }
}

void Relay::deliver(const Pending& p) {
    // Checked again here so that an outage also drops what was queued before it began.
    if (cut_now(Clock::now())) return note(p, Passage::cut);
    if (p.way == Way::forward) {
        int fd = upstream(p.client);
        if (fd < 0) return;
        (void)::sendto(fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
                       sizeof target_);
    } else {
        (void)::sendto(listener_, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.client),
                       sizeof p.client);
    }
    // Delivered means handed to sendto, not received by the target.
    note(p, Passage::delivered);
}

void Relay::run(const Host& back) {
    InNamespace in(back);  // sockets toward the target are made here
    std::vector<std::uint8_t> buffer(65536);
    std::vector<pollfd> fds;
    while (!stop_) {
        auto t = Clock::now();
        while (!pending_.empty() && pending_.top().due <= t) {
            deliver(pending_.top());
            pending_.pop();
        }
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(idle_wait);
        // Sleeps until the next datagram is due, or for the idle wait if that is sooner. This
        // stays far below a second, so the seconds field can be 0.
        if (!pending_.empty()) wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(pending_.top().due - t));
        timespec ts{0, std::max<long>(0, long(wait.count()))};

        // Rebuilt each round because deliver() may have opened a socket for a new client.
        fds.assign(1, pollfd{listener_, POLLIN, 0});
        for (auto& [fd, client] : client_of_) fds.push_back(pollfd{fd, POLLIN, 0});
        if (::ppoll(fds.data(), fds.size(), &ts, nullptr) <= 0) continue;
        for (const auto& f : fds) {
            if (!(f.revents & POLLIN)) continue;
            // Reads until the non-blocking socket has nothing left. An empty datagram returns 0
            // and is forwarded like any other.
            while (true) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(f.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) break;
                if (f.fd == listener_) {
                    arrive(Way::forward, from, buffer.data(), std::size_t(n));
                } else if (from.sin_addr.s_addr == target_.sin_addr.s_addr && from.sin_port == target_.sin_port) {
                    arrive(Way::back, client_of_[f.fd], buffer.data(), std::size_t(n));
                }
            }
        }
    }
}

}  // namespace quillotone::testing
