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

bool AnswerLimit::allow(const IpAddress& from, Instant now) {
    const IpAddress source = source_of(from);
    Bucket* bucket = nullptr;
    Bucket* fullest = nullptr;
    for (std::size_t i = 0; i < used_ && !bucket; ++i) {
        if (buckets_[i].source == source)
            bucket = &buckets_[i];
        else if (!fullest || buckets_[i].full < fullest->full)
            fullest = &buckets_[i];
    }
    if (!bucket) {
        bucket = used_ < sources ? &buckets_[used_++] : fullest;
        *bucket = {source, now};
    }
    const Instant start = std::max(bucket->full, now);
    if (start - now > interval * (burst - 1)) return false;
    bucket->full = start + interval;
    return true;
}

}  // namespace quillotone::net
