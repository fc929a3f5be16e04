// Output tokens: the only form in which an output id crosses the network. Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillotone::control {

// "" for the empty id (follow the system's default output); otherwise the first 16 bytes of
// SHA-256 of the id's bytes as 32 lower-case hexadecimal digits.
std::string token(std::string_view output_id);

// True for exactly 32 hexadecimal digits (either case).
bool token_text(std::string_view text);

}  // namespace quillotone::control
