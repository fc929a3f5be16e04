// A short code that stands for a computer's nearby identity, for people to compare: the first 60
// bits of SHA-256 of the public key in base32 (RFC 4648: A–Z and 2–7, which has no 0, 1, 8 or 9 to
// mistake for letters), as "XXXX-XXXX-XXXX". A stranger on the network who answers in another
// computer's name has another key, and so another code; making a key whose code matches takes about
// 2^60 tries, and one that matches k of the characters 2^(5k). Pure, any thread.
#pragma once

#include <string>

#include "net/wire.hpp"

namespace quillotone::net::nearby {

// Characters in a check code, not counting the dashes: 12 × 5 = 60 bits.
inline constexpr int check_code_chars = 12;

std::string check_code(const PublicKey& key);

}  // namespace quillotone::net::nearby
