#include "forge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace quillotone::testing {
namespace {

// The one's-complement sum of 16-bit big-endian words, folded (RFC 1071).
std::uint32_t add_words(std::uint32_t sum, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
    return sum;
}
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

std::mt19937_64& generator() {
    thread_local std::mt19937_64 g{std::random_device{}()};
    return g;
}

}  // namespace

Address4 Address4::parse(const std::string& ip, std::uint16_t port) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) throw std::invalid_argument("not an IPv4 address: " + ip);
    return {ntohl(a.s_addr), port};
}

std::string Address4::ip_text() const {
    return std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 0xff) + "." + std::to_string(ip >> 8 & 0xff) +
           "." + std::to_string(ip & 0xff);
}
std::string Address4::text() const { return ip_text() + ":" + std::to_string(port); }

bool private_ip(std::uint32_t ip) {
    return ip >> 24 == 10 || (ip >> 20) == 0xac1 || (ip >> 16) == 0xc0a8;
}

std::vector<std::uint8_t> ip_udp_packet(const Address4& from, const Address4& to, std::span<const std::uint8_t> payload,
                                        std::uint16_t id) {
    constexpr std::size_t ip_size = 20, udp_size = 8;
    std::vector<std::uint8_t> p(ip_size + udp_size + payload.size());
    p[0] = 0x45;  // IPv4, a 20-byte header
    put16(&p[2], static_cast<std::uint16_t>(p.size()));
    put16(&p[4], id);
    p[8] = 64;  // time to live
    p[9] = IPPROTO_UDP;
    put32(&p[12], from.ip);
    put32(&p[16], to.ip);
    put16(&p[10], fold(add_words(0, p.data(), ip_size)));

    std::uint8_t* udp = &p[ip_size];
    const auto udp_length = static_cast<std::uint16_t>(udp_size + payload.size());
    put16(udp, from.port);
    put16(udp + 2, to.port);
    put16(udp + 4, udp_length);
    std::memcpy(udp + udp_size, payload.data(), payload.size());
    // Over the pseudo-header (addresses, protocol, length) and the whole datagram.
    std::uint32_t sum = add_words(0, &p[12], 8) + IPPROTO_UDP + udp_length;
    std::uint16_t check = fold(add_words(sum, udp, udp_length));
    put16(udp + 6, check == 0 ? 0xffff : check);  // zero means "no checksum" in UDP
    return p;
}

Forger::Forger(const Host& from_host, Address4 to, double rate, std::chrono::milliseconds duration, Make make) {
    if (!private_ip(to.ip)) throw std::invalid_argument("refused: " + to.text() + " is not a private address");
    if (rate <= 0 || rate > max_rate) throw std::invalid_argument("refused: rate " + std::to_string(rate));
    if (duration > max_duration) throw std::invalid_argument("refused: more than 30 s");
    {
        // A socket belongs to the namespace it was made in, whichever thread uses it later.
        InNamespace in(from_host);
        fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    }
    if (fd_ < 0) throw std::runtime_error(std::string("raw socket: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    thread_ = std::thread([this, to, rate, duration, make = std::move(make)] { run(to, rate, duration, make); });
}

Forger::~Forger() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

void Forger::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Forger::wait() {
    if (thread_.joinable()) thread_.join();
}

void Forger::run(Address4 to, double rate, std::chrono::milliseconds duration, Make make) {
    using Clock = std::chrono::steady_clock;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(to.ip);
    const auto start = Clock::now();
    const auto end = start + duration;
    const auto gap = std::chrono::duration<double>(1.0 / rate);
    std::uint64_t i = 0;
    auto last = start;
    while (!stop_) {
        // Datagram i is due at start + i / rate; when behind, the due ones go out without a pause.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(gap * double(i));
        if (due >= end) break;
        if (Clock::now() < due) {
            std::this_thread::sleep_until(due);
            continue;
        }
        Forged f = make(i++);
        if (!private_ip(f.from.ip)) {
            ++refused_;
            continue;
        }
        auto packet = ip_udp_packet(f.from, to, f.payload, static_cast<std::uint16_t>(i));
        if (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0)
            ++failed_;
        else
            ++sent_;
        last = Clock::now();
    }
    seconds_ = std::chrono::duration<double>(last - start).count();
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(generator()());
    return v;
}

std::vector<std::uint8_t> headed(std::string_view head, std::size_t n) {
    auto v = random_bytes(n);
    std::memcpy(v.data(), head.data(), std::min(head.size(), n));
    return v;
}

}  // namespace quillotone::testing
