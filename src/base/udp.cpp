#include "base/udp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <type_traits>

namespace quillotone {

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        clocks_ = other.clocks_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

Result<UdpSocket> UdpSocket::bind(const Endpoint& local) {
    int fd = ::socket(local.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno(errno);
    // Takes ownership before anything else can fail, so the error return below closes the
    // descriptor. The Error is built from errno before that close can change it.
    UdpSocket s(fd);
    sockaddr_storage sa;
    socklen_t len = local.to_sockaddr(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return Error::from_errno(errno);
    return s;
}

Status UdpSocket::connect(const Endpoint& remote) {
    sockaddr_storage sa;
    socklen_t len = remote.to_sockaddr(sa);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) return Error::from_errno(errno);
    return {};
}

Status UdpSocket::set_timeout(std::chrono::microseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error::from_errno(errno);
    return {};
}

Status UdpSocket::set_nonblocking(bool on) {
    // F_SETFL replaces all the status flags it can change, so the current ones are read first and
    // only O_NONBLOCK is altered.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return Error::from_errno(errno);
    flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (::fcntl(fd_, F_SETFL, flags) != 0) return Error::from_errno(errno);
    return {};
}

Status UdpSocket::set_broadcast(bool on) {
    int v = on ? 1 : 0;
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) != 0) return Error::from_errno(errno);
    return {};
}

Status UdpSocket::set_receive_buffer(int bytes) {
    // Linux silently caps the request at net.core.rmem_max, so success does not prove that the
    // full size was granted.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return Error::from_errno(errno);
    return {};
}

Status UdpSocket::set_send_buffer(int bytes) {
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) return Error::from_errno(errno);
    return {};
}

Status UdpSocket::set_packet_info(bool on) {
    int v = on ? 1 : 0;
    if (::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &v, sizeof v) != 0) return Error::from_errno(errno);
    return {};
}

Status UdpSocket::set_timestamps(bool on) {
    int v = on ? 1 : 0;
    if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &v, sizeof v) != 0) return Error::from_errno(errno);
    return {};
}

Result<UdpSocket> UdpSocket::duplicate() const {
    // Both descriptors refer to the same open socket: a time-out, O_NONBLOCK or a connected peer
    // set through one applies to the other, and the socket stays open until both are closed.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno(errno);
    return UdpSocket(fd);
}

Result<Endpoint> UdpSocket::local_endpoint() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // After a bind to port 0, this is how to learn the port the kernel chose.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Error::from_errno(errno);
    auto e = Endpoint::from_sockaddr(sa);
    if (!e) return Error("Unsupported address family");
    return *e;
}

Status UdpSocket::send(std::span<const std::uint8_t> data) {
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) < 0) return Error::from_errno(errno);
    return {};
}

Status UdpSocket::send_to(std::span<const std::uint8_t> data, const Endpoint& to) {
    sockaddr_storage sa;
    socklen_t len = to.to_sockaddr(sa);
    if (::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len) < 0)
        return Error::from_errno(errno);
    return {};
}

Status UdpSocket::send_to_now(std::span<const std::uint8_t> data, const Endpoint& to) {
    sockaddr_storage sa;
    socklen_t len = to.to_sockaddr(sa);
    if (::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), len) < 0)
        return Error::from_errno(errno);
    return {};
}

namespace {

static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>, "Instant counts CLOCK_MONOTONIC nanoseconds");

std::int64_t read_ns(clockid_t clock) {
    timespec t;
    ::clock_gettime(clock, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A pair whose readings took longer than this (the thread was preempted between them) is read again.
constexpr std::int64_t pair_reading_limit = 10'000;

}  // namespace

Instant UdpSocket::monotonic_of(const timespec& stamp) {
    const std::int64_t wall = std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
    const std::int64_t reach = std::chrono::nanoseconds(clock_pair_reach).count();
    bool fresh = false;
    if (!clocks_.taken || wall - clocks_.wall > reach || clocks_.wall - wall > reach) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::int64_t before = read_ns(CLOCK_MONOTONIC);
            clocks_.wall = read_ns(CLOCK_REALTIME);
            const std::int64_t after = read_ns(CLOCK_MONOTONIC);
            clocks_.monotonic = before + (after - before) / 2;
            if (after - before <= pair_reading_limit) break;
        }
        clocks_.taken = fresh = true;
    }
    std::int64_t monotonic = clocks_.monotonic + (wall - clocks_.wall);
    // Nothing arrived after the pair that was just read: a stamp beyond it is a wall clock that
    // was set back since.
    if (fresh && monotonic > clocks_.monotonic) monotonic = clocks_.monotonic;
    return Instant(std::chrono::nanoseconds(monotonic));
}

void UdpSocket::read_control(msghdr& header, Received& r) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            r.interface = info.ipi_ifindex;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            r.arrival = monotonic_of(stamp);
        }
    }
}

UdpSocket::Received UdpSocket::receive(std::span<std::uint8_t> buffer) {
    Received r;
    sockaddr_storage sa;
    iovec vector{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<std::uint8_t, control_size> control;
    msghdr h{};
    h.msg_name = &sa;
    h.msg_namelen = sizeof sa;
    h.msg_iov = &vector;
    h.msg_iovlen = 1;
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    ssize_t n = ::recvmsg(fd_, &h, 0);
    if (n < 0) {
        r.err = errno;
        r.outcome = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Outcome::timeout : Outcome::error;
        return r;
    }
    r.outcome = Outcome::datagram;
    r.size = std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size());
    if (auto e = Endpoint::from_sockaddr(sa)) r.from = *e;
    read_control(h, r);
    return r;
}

UdpSocket::Outcome UdpSocket::receive(Batch& batch, int& err) {
    batch.count = 0;
    for (std::size_t i = 0; i < Batch::capacity; ++i) {
        batch.vectors[i] = {batch.data[i].data(), batch.data[i].size()};
        batch.headers[i] = {};
        batch.headers[i].msg_hdr.msg_name = &batch.addresses[i];
        batch.headers[i].msg_hdr.msg_namelen = sizeof batch.addresses[i];
        batch.headers[i].msg_hdr.msg_iov = &batch.vectors[i];
        batch.headers[i].msg_hdr.msg_iovlen = 1;
        batch.headers[i].msg_hdr.msg_control = batch.controls[i].data();
        batch.headers[i].msg_hdr.msg_controllen = batch.controls[i].size();
    }
    const int n = ::recvmmsg(fd_, batch.headers.data(), Batch::capacity, MSG_WAITFORONE, nullptr);
    if (n < 0) {
        err = errno;
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Outcome::timeout : Outcome::error;
    }
    batch.count = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < batch.count; ++i) {
        Received& r = batch.received[i];
        r = {};
        r.outcome = Outcome::datagram;
        r.size = std::min<std::size_t>(batch.headers[i].msg_len, Batch::datagram_capacity);
        if (auto e = Endpoint::from_sockaddr(batch.addresses[i])) r.from = *e;
        read_control(batch.headers[i].msg_hdr, r);
    }
    return Outcome::datagram;
}

}  // namespace quillotone
