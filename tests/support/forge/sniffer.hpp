// What crosses one namespace's network interface: an AF_PACKET socket made inside the namespace
// collects the UDP datagrams to or from one port, on a thread of its own, for a bounded time.
// Needs root.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forge.hpp"
#include "netns.hpp"

namespace quillotone::testing {

struct Sniffed {
    std::chrono::steady_clock::time_point when;
    Address4 from, to;
    std::vector<std::uint8_t> payload;
    bool outgoing = false;  // sent by this namespace rather than received
};

class Sniffer {
public:
    static constexpr std::size_t max_datagrams = 200'000;
    static constexpr auto max_duration = std::chrono::seconds(60);

    // Collects datagrams to or from `port` on `interface` of the host, until `duration` has passed,
    // max_datagrams are kept, or stop() is called. Throws when the socket cannot be made.
    Sniffer(const Host& host, std::uint16_t port, std::chrono::milliseconds duration, const std::string& interface = "eth0");
    ~Sniffer();
    Sniffer(const Sniffer&) = delete;
    Sniffer& operator=(const Sniffer&) = delete;

    void stop();
    // A copy of what was collected so far.
    std::vector<Sniffed> datagrams() const;

private:
    void run(std::chrono::milliseconds duration);

    int fd_ = -1;
    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Sniffed> seen_;
    std::thread thread_;
};

}  // namespace quillotone::testing
