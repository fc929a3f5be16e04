// The nearby senders whose key agreement a receiver keeps: one record per source address and port,
// its ephemeral key and the key agreed with it. An idle receiver answers every hello with a new key
// (within its allowances), so agreements do not replace one another: a sender's record waits for
// its first audio beside the hellos a stranger forges from other sources, and the oldest record is
// given up when the table is full. Receive thread; a fixed table, no allocation; keys are wiped
// when their record goes.
#pragma once

#include <array>
#include <cstddef>

#include "base/clock.hpp"
#include "base/ip.hpp"
#include "base/secret.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

class Peers {
public:
    // Agreements kept at once. A flood of new keys at the receiver's agreement rate (2,000 a second)
    // turns the table over in about 30 ms, far longer than a sender needs from its acknowledgement to
    // its first packet after a repeated hello (a few milliseconds on a LAN).
    static constexpr std::size_t capacity = 64;

    struct Peer {
        Endpoint address;
        PublicKey ephemeral{};
        CipherKey key;
        Instant agreed{};
        bool used = false;
    };

    // The record of `address`, or null.
    const Peer* find(const Endpoint& address) const;
    // Records an agreement: replaces `address`'s record, else takes a free one, else the oldest. (New
    // keys are agreed only while no stream plays, so no playing stream's record is given up.)
    const Peer& add(const Endpoint& address, const PublicKey& ephemeral, const CipherKey& key, Instant agreed);
    // Forgets `address`'s record, its key wiped.
    void remove(const Endpoint& address);
    void wipe();

private:
    std::array<Peer, capacity> peers_{};
};

}  // namespace quillotone::net
