// How often the receiver answers what nothing has authenticated: stream hellos and discovery probes
// cost a datagram back to a source address that a stranger may have forged, so the answers could be
// aimed at a victim, and a nearby hello with a new key costs a key agreement. Each source (address and
// port) has an allowance of its own in a fixed table, so that a forger of one source, or of any
// number of others, takes nothing from a source it does not forge; on top, every such answer and
// every key agreement counts against a cap of its own for the whole receiver. The caps are set above
// what a stranger can send at 100 KB/s, so that within that a flood from ever new sources never
// starves a real one, and they bound what the receiver sends to sources that proved nothing (its
// budget as a reflector). The playing stream's hellos have a lane of their own (StreamAnswerBucket).
// Receive thread only; allocates nothing after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.hpp"
#include "base/ip.hpp"
#include "base/rate.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

// One source's answers. Well above what real peers ask: a sender's hello once a second (five in its
// first two seconds), and a discovery's two passes of at most two probes each, repeated every 1.4 s
// at the most.
using AnswerBucket = RateBucket<8, 250'000>;  // four a second
// Every answer to a source that proved nothing: above the 5,000 probes a second that a stranger can
// forge from a victim's address on ever new ports (the victim's own probe is among them, and cannot be
// told apart), and so above the 1,800 probes or 1,600 pairing-key hellos a second that 100 KB/s carry
// on the wire. It is the receiver's budget as a reflector: at most 8,000 answers a second of at most
// 108 bytes (an announcement), 864 kB/s, and only to hosts of the local network that the system knows
// (the receive loop lets 100 a second go to other addresses).
using AnswersBucket = RateBucket<1000, 125>;  // 8,000 a second
// Key agreements with new nearby keys, 28 µs each here (AMD EPYC): above the 1,060 nearby hellos a
// second of 100 KB/s, at a cost of at most 6 % of the receive thread's core.
using AgreementsBucket = RateBucket<200, 500>;  // 2,000 a second
// Hellos from the playing stream's own address and port, which its authenticated audio keeps coming
// from: each fresh one is answered (a forged one may stand beside the sender's own, and its answer
// goes only to that sender), up to what 100 KB/s of forged hellos can bring.
using StreamAnswerBucket = RateBucket<500, 200>;  // 5,000 a second

// The hello nonces the playing stream's source sent last: a hello seen again is a replay (somebody
// who sees the traffic can send the sender's hellos again from its address), and is not answered.
class RecentHellos {
public:
    static constexpr std::size_t kept = 64;  // a minute of a sender's hellos
    // True when `nonce` was not among the last `kept`; it is then remembered.
    bool fresh(std::span<const std::uint8_t, hello_nonce_size> nonce);
    void clear() { count_ = 0; }

private:
    std::array<std::array<std::uint8_t, hello_nonce_size>, kept> nonces_{};
    std::size_t next_ = 0, count_ = 0;
};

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

    // True when `from` may be answered at `now`; an answer allowed is counted.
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
