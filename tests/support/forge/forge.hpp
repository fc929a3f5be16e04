// What a stranger on the LAN can send that an ordinary socket cannot: UDP datagrams with any source
// address and port, through a raw IPv4 socket made in the stranger's namespace, at a paced rate for
// a bounded time on a thread of their own. Only private IPv4 addresses are accepted, as source and
// as destination, so a test can never aim traffic anywhere but at its own namespaces. Needs root.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "netns.hpp"

namespace quillotone::testing {

// An IPv4 address and port in host order.
struct Address4 {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;

    static Address4 parse(const std::string& ip, std::uint16_t port);  // throws on bad text
    std::string text() const;                                         // "a.b.c.d:port"
    std::string ip_text() const;                                      // "a.b.c.d"
    bool operator==(const Address4&) const = default;
};

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16: the only addresses forged datagrams may name.
bool private_ip(std::uint32_t ip);

// One forged datagram: where it claims to come from, and what it carries.
struct Forged {
    Address4 from;
    std::vector<std::uint8_t> payload;
};

// The IPv4 header and UDP header in front of `payload`, checksums filled.
std::vector<std::uint8_t> ip_udp_packet(const Address4& from, const Address4& to, std::span<const std::uint8_t> payload,
                                        std::uint16_t id);

// Sends `make(i)` for i = 0, 1, ... to `to`, `rate` datagrams a second, until `duration` has passed
// or stop() is called. `make` runs on the forger's thread. A datagram whose source is not private
// is not sent and is counted as refused. Rates above 20,000 a second and durations above 30 s are
// refused at construction (std::invalid_argument), as is a destination that is not private.
class Forger {
public:
    using Make = std::function<Forged(std::uint64_t i)>;
    static constexpr double max_rate = 20'000;
    static constexpr auto max_duration = std::chrono::seconds(30);

    Forger(const Host& from_host, Address4 to, double rate, std::chrono::milliseconds duration, Make make);
    ~Forger();
    Forger(const Forger&) = delete;
    Forger& operator=(const Forger&) = delete;

    void stop();
    // Waits until the duration has passed.
    void wait();
    std::uint64_t sent() const { return sent_.load(); }
    std::uint64_t refused() const { return refused_.load(); }
    std::uint64_t failed() const { return failed_.load(); }  // sendto errors (a full queue)
    // Seconds from the first datagram to the last, once stopped.
    double seconds() const { return seconds_.load(); }

private:
    void run(Address4 to, double rate, std::chrono::milliseconds duration, Make make);

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0}, refused_{0}, failed_{0};
    std::atomic<double> seconds_{0};
    std::thread thread_;
};

// Random bytes, and datagrams that start with a fixed text and go on with random bytes.
std::vector<std::uint8_t> random_bytes(std::size_t n);
std::vector<std::uint8_t> headed(std::string_view head, std::size_t n);

}  // namespace quillotone::testing
