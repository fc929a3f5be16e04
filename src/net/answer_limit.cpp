#include "net/answer_limit.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>

namespace quillotone::net {
namespace {

// The part of an address that names its source: an IPv4 address whole, an IPv6 address's /64.
IpAddress source_of(const IpAddress& ip) {
    IpAddress source = ip;
    if (source.v6) std::fill(source.bytes.begin() + 8, source.bytes.end(), std::uint8_t{0});
    return source;
}

}  // namespace

AnswerLimit::AnswerLimit() {
    if (sodium_init() < 0) return;  // then every source hashes with the zero key: still bounded
    randombytes_buf(hash_key_.data(), hash_key_.size());
}

bool AnswerLimit::allow(const Endpoint& from, Instant now) {
    const Endpoint source{source_of(from.ip), from.port};
    // One byte for the address family, sixteen for the address and two for the port, high byte
    // first.
    std::array<unsigned char, 19> bytes;
    bytes[0] = source.ip.v6;
    std::copy(source.ip.bytes.begin(), source.ip.bytes.end(), bytes.begin() + 1);
    bytes[17] = static_cast<unsigned char>(source.port >> 8);
    bytes[18] = static_cast<unsigned char>(source.port);
    std::uint64_t hash = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&hash), bytes.data(), bytes.size(), hash_key_.data());

    Entry* set = &entries_[(hash % (sources / ways)) * ways];
    Entry* free = nullptr;
    Entry* fullest = nullptr;
    for (std::size_t i = 0; i < ways; ++i) {
        Entry& e = set[i];
        if (!e.used) {
            // The scan continues past a free entry, since a match further along must win.
            if (!free) free = &e;
        } else if (e.source == source) {
            return e.bucket.allow(now);
        } else if (!fullest || e.bucket.full() < fullest->bucket.full()) {
            fullest = &e;
        }
    }
    // With no free entry, the one with the smallest full() is replaced, and the newcomer starts
    // with a fresh bucket.
    Entry* entry = free ? free : fullest;
    *entry = {source, {}, true};
    return entry->bucket.allow(now);
}

bool RecentHellos::fresh(std::span<const std::uint8_t, hello_nonce_size> nonce) {
    for (std::size_t i = 0; i < count_; ++i)
        if (std::equal(nonce.begin(), nonce.end(), nonces_[i].begin())) return false;
    std::copy(nonce.begin(), nonce.end(), nonces_[next_].begin());
    next_ = (next_ + 1) % kept;
    if (count_ < kept) ++count_;
    return true;
}

}  // namespace quillotone::net
