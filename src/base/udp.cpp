#include "base/udp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillotone {

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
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

Result<UdpSocket> UdpSocket::duplicate() const {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno(errno);
    return UdpSocket(fd);
}

Result<Endpoint> UdpSocket::local_endpoint() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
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

UdpSocket::Received UdpSocket::receive(std::span<std::uint8_t> buffer) {
    Received r;
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
        r.err = errno;
        r.outcome = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Outcome::timeout : Outcome::error;
        return r;
    }
    r.outcome = Outcome::datagram;
    r.size = static_cast<std::size_t>(n);
    if (auto e = Endpoint::from_sockaddr(sa)) r.from = *e;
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
        msghdr& h = batch.headers[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            r.interface = info.ipi_ifindex;
        }
    }
    return Outcome::datagram;
}

}  // namespace quillotone
