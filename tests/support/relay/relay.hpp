// A misbehaving network between two simulated computers, in user space (this kernel has no netem):
// a UDP relay that listens on a port of one host and forwards each client's datagrams to a target
// from a socket of its own on another host (or the same), and the target's answers back to that
// client. Each direction can delay, jitter, lose, reorder and duplicate datagrams, every decision
// drawn from one seed; an outage drops everything for a while. A thread of its own forwards; the
// test thread configures and reads it.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"

namespace quillotone::testing {

enum class Way { forward, back };  // client → target, target → client

struct Impairment {
    std::chrono::microseconds delay{0};   // every datagram waits this long,
    std::chrono::microseconds jitter{0};  // give or take up to this much, drawn evenly; order is kept
    double loss = 0;                       // chance that a datagram is dropped
    // Mean length of a run of lost datagrams. Above 1, losses come in runs (Gilbert–Elliott: in the
    // bad state every datagram is lost, and it is left with chance 1 / burst), as often in all as
    // `loss` says.
    double burst = 1;
    double reorder = 0;                    // chance that a datagram is held back by `hold` (others pass it)
    std::chrono::microseconds hold{0};
    double duplicate = 0;                  // chance that a second copy follows (itself held back by chance)
};

// What became of one datagram on its way to the target, in the order the relay acted.
struct Passage {
    enum Fate { delivered, lost, cut } fate;
    std::size_t size;
    std::array<std::uint8_t, 24> head;  // its first bytes (zeros past its end)
    bool copy;                          // the duplicate of the one before
};

class Relay {
public:
    // Listens on `front`'s address at `port`; forwards to `target_ip`:`port` from sockets made on
    // `back`. The same host may be both.
    Relay(const Host& front, const Host& back, const std::string& target_ip, std::uint16_t port, std::uint64_t seed);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void impair(Way way, const Impairment& i);
    // Drops everything, both ways and in flight, from now on for `length`.
    void cut(std::chrono::milliseconds length);
    // Everything forwarded so far (at most the first million).
    std::vector<Passage> passages() const;
    // The datagrams and bytes that came to the relay one way, lost or not.
    struct Traffic {
        std::uint64_t datagrams = 0, bytes = 0;
    };
    Traffic traffic(Way way) const;
    // Whether the next datagram is lost, from one even draw in [0, 1) and whether a run of losses
    // holds (updated).
    static bool lose(const Impairment& i, bool& bad, double draw);

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::uint64_t order;
        Way way;
        sockaddr_in client;
        std::vector<std::uint8_t> bytes;
        bool copy;
        bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
    };
    struct Side {
        Impairment impairment;
        std::uint64_t random;  // state of its generator
        std::chrono::steady_clock::time_point last_due{};
        bool bad = false;  // in a run of losses
    };

    void run(const Host& back);
    void arrive(Way way, const sockaddr_in& client, const std::uint8_t* data, std::size_t size);
    void deliver(const Pending& p);
    int upstream(const sockaddr_in& client);  // the socket that speaks to the target for `client`
    bool cut_now(std::chrono::steady_clock::time_point t) const;
    void note(const Pending& p, Passage::Fate fate);
    double draw(Side& side);

    const sockaddr_in target_;
    int listener_ = -1;
    std::map<std::uint64_t, int> upstream_;   // client address and port → socket
    std::map<int, sockaddr_in> client_of_;   // socket → client
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
    std::uint64_t order_ = 0;

    mutable std::mutex mutex_;  // guards what follows
    Side sides_[2];
    std::chrono::steady_clock::time_point cut_until_{};
    std::vector<Passage> passages_;
    Traffic traffic_[2];

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quillotone::testing
