// The cipher key of the pairing-key mode, derived from the 32-digit key the user copies from the
// receiver. Any thread; not real-time safe (error texts allocate).
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace quillotone::net {

// SHA-256 of the 16 bytes that the key's 32 hexadecimal digits (either case) spell, after
// surrounding Unicode white space is removed. Fails with the text the user should see.
Result<CipherKey> key(std::string_view text);

}  // namespace quillotone::net
