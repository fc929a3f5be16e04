/*
 * Checks a typed pairing key and tells local IPv4 addresses from others.
 */
#include "main/pending.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"

namespace quillotone::pending {

Status validate_key(std::string_view text) {
    auto t = text::trim_space(text);
    auto bytes = hex::decode(t);
    if (!bytes) return Error("Enter the receiver's 32-character pairing key");
    // Valid hex of another length ends here: 30 digits decode to 15 bytes.
    if (bytes->size() != 16) return Error("Pairing key must have 32 characters");
    return {};
}

bool local(const IpAddress& ip) {
    if (ip.v6) return false;
    auto a = ip.bytes[0], b = ip.bytes[1];
    // 172.16 to 172.31 count as local, 172.32 does not.
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || a == 127 || (a == 169 && b == 254);
}

}  // namespace quillotone::pending
