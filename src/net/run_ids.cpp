#include "net/run_ids.hpp"

#include <sodium.h>

#include <algorithm>

namespace quillotone::net {

RunIds::RunIds() {
    ensure_sodium();
    randombytes_buf(secret_.data(), secret_.size());
}

RunId RunIds::of(const Endpoint& source) {
    if (last_ && last_->source == source) return last_->id;
    std::array<std::uint8_t, 19> bytes{};
    bytes[0] = source.ip.v6 ? 6 : 4;
    std::copy(source.ip.bytes.begin(), source.ip.bytes.end(), bytes.begin() + 1);
    bytes[17] = static_cast<std::uint8_t>(source.port >> 8);
    bytes[18] = static_cast<std::uint8_t>(source.port);
    RunId id;
    crypto_generichash(id.data(), id.size(), bytes.data(), bytes.size(), secret_.data(), secret_.size());
    last_ = Last{source, id};
    return id;
}

}  // namespace quillotone::net
