// How often the receiver answers: stream hellos and discovery probes cost a datagram back to an
// address that nothing has checked yet, so a forged source address could aim the answers at a
// victim, and a nearby hello from a new key costs a key agreement. Probes are counted per source (an
// IPv4 address; an IPv6 /64, which one link holds whole), hellos per source and port, each in a
// fixed table of their own, so that forged probes or another port's hellos never use up a sender's
// allowance; on top, every answer and every key agreement counts against a cap of its own for the
// whole receiver. Receive thread only; allocates nothing after construction.
#pragma once

#include <array>
#include <cstddef>

#include "base/clock.hpp"
#include "base/ip.hpp"
#include "base/rate.hpp"

namespace quillotone::net {

// One source's answers. Well above what real peers ask: a sender's hello once a second (five in its
// first two seconds), and a discovery's two passes of at most two probes each, repeated every 1.4 s
// at the most.
using AnswerBucket = RateBucket<8, 250'000>;  // four a second
// Every answer of the receiver: room for dozens of senders and discoveries at once, and the most a
// flood from forged sources can make of it is a trickle of small datagrams.
using AnswersBucket = RateBucket<64, 5'000>;  // 200 a second
// Key agreements with new nearby keys, about 45 µs each on a desktop CPU: at this rate a flood of new
// keys takes a fraction of a percent of the receive thread, even on a CPU ten times slower.
using AgreementsBucket = RateBucket<16, 20'000>;  // 50 a second

class AnswerLimit {
public:
    static constexpr int burst = AnswerBucket::burst;
    // Sources remembered at once, in sets of eight chosen by a keyed hash (SipHash, with a key drawn
    // for each table, so that a stranger cannot aim sources at one set): a lookup reads one set. A
    // new source takes the place of the fullest bucket of its set, which loses nothing while that
    // bucket is full (idle for 2 s).
    static constexpr std::size_t sources = 256;
    static constexpr std::size_t ways = 8;

    AnswerLimit();

    // True when `from` may be answered at `now`; an answer allowed is counted. The first counts
    // per address, the second per address and port.
    bool allow(const IpAddress& from, Instant now) { return allow(Endpoint{from, 0}, now); }
    bool allow(const Endpoint& from, Instant now);

private:
    struct Entry {
        Endpoint source;
        AnswerBucket bucket;
        bool used = false;
    };
    std::array<Entry, sources> entries_{};
    std::array<unsigned char, 16> hash_key_{};  // crypto_shorthash_KEYBYTES
};

}  // namespace quillotone::net
