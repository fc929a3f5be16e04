// A short code that stands for a computer's nearby identity, for people to compare: the first 40
// bits of SHA-256 of the public key in base32 (RFC 4648: A–Z and 2–7, which has no 0, 1, 8 or 9 to
// mistake for letters), as "XXXX-XXXX". A stranger on the network who answers in another computer's
// name has another key, and so another code; making a key whose code matches takes about 2^40
// tries. Pure, any thread.
#pragma once

#include <string>

#include "net/wire.hpp"

namespace quillotone::net::nearby {

std::string check_code(const PublicKey& key);

}  // namespace quillotone::net::nearby
