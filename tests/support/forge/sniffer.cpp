#include "sniffer.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillotone::testing {
namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }

}  // namespace

Sniffer::Sniffer(const Host& host, std::uint16_t port, std::chrono::milliseconds duration, const std::string& interface)
    : port_(port) {
    if (duration > max_duration) throw std::invalid_argument("refused: a sniff of more than 60 s");
    unsigned index = 0;
    {
        InNamespace in(host);
        // Cooked packets: the IPv4 packet without its link header.
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        index = ::if_nametoindex(interface.c_str());
    }
    if (fd_ < 0) throw std::runtime_error(std::string("packet socket: ") + std::strerror(errno));
    if (index == 0) {
        ::close(fd_);
        throw std::runtime_error("no interface " + interface + " in " + host.netns);
    }
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(index);
    int buffer = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("packet socket bind: ") + std::strerror(errno));
    }
    thread_ = std::thread([this, duration] { run(duration); });
}

Sniffer::~Sniffer() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

void Sniffer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<Sniffed> Sniffer::datagrams() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void Sniffer::run(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    std::array<std::uint8_t, 65536> buf;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 28) continue;  // a time-out, or no room for the IPv4 and UDP headers
        const auto now = std::chrono::steady_clock::now();
        const std::size_t ihl = std::size_t(buf[0] & 0x0f) * 4;
        if ((buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP || (get16(&buf[6]) & 0x1fff) != 0) continue;
        const std::size_t total = std::min<std::size_t>(get16(&buf[2]), std::size_t(n));
        if (ihl < 20 || total < ihl + 8) continue;
        const std::uint8_t* udp = &buf[ihl];
        if (get16(udp + 4) < 8) continue;  // shorter than its own header
        Sniffed s;
        s.when = now;
        s.from = {get32(&buf[12]), get16(udp)};
        s.to = {get32(&buf[16]), get16(udp + 2)};
        if (s.from.port != port_ && s.to.port != port_) continue;
        s.payload.assign(udp + 8, udp + std::min<std::size_t>(total - ihl, get16(udp + 4)));
        s.outgoing = from.sll_pkttype == PACKET_OUTGOING;
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(s));
        if (seen_.size() >= max_datagrams) break;
    }
}

}  // namespace quillotone::testing
