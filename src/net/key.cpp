/*
 * Checks the typed pairing key step by step, so that each kind of mistake gets its own message,
 * then hashes the decoded bytes into the cipher key.
 */
#include "net/key.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "net/wire.hpp"

namespace quillotone::net {
namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<CipherKey> key(std::string_view text) {
    const std::string_view digits = text::trim(text);
    // A bad character is reported before a wrong length: the user mistyped rather than miscounted.
    if (digits.size() % 2 != 0 || !std::all_of(digits.begin(), digits.end(), hex_digit))
        return Error("Enter the receiver's 32-character pairing key");
    // Only an even number of valid digits gets this far: 30 digits fail here, while 31 already got
    // the message above.
    if (digits.size() != 32) return Error("Pairing key must have 32 characters");
    Secret<16> raw;
    if (!hex::decode_into(digits, raw.span())) return Error("Enter the receiver's 32-character pairing key");
    ensure_sodium();
    CipherKey out;
    crypto_hash_sha256(out.data(), raw.data(), raw.size());
    return out;
}

}  // namespace quillotone::net
