#include "net/answer_limit.hpp"

#include <algorithm>

namespace quillotone::net {
namespace {

// The part of an address that names its source: an IPv4 address whole, an IPv6 address's /64.
IpAddress source_of(const IpAddress& ip) {
    IpAddress source = ip;
    if (source.v6) std::fill(source.bytes.begin() + 8, source.bytes.end(), std::uint8_t{0});
    return source;
}

}  // namespace

bool AnswerLimit::allow(const Endpoint& from, Instant now) {
    const Endpoint source{source_of(from.ip), from.port};
    Entry* entry = nullptr;
    Entry* fullest = nullptr;
    for (std::size_t i = 0; i < used_ && !entry; ++i) {
        if (entries_[i].source == source)
            entry = &entries_[i];
        else if (!fullest || entries_[i].bucket.full() < fullest->bucket.full())
            fullest = &entries_[i];
    }
    if (!entry) {
        entry = used_ < sources ? &entries_[used_++] : fullest;
        *entry = {source, {}};
    }
    return entry->bucket.allow(now);
}

}  // namespace quillotone::net
