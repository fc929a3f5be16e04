// Small text helpers shared by the command line, the pairing key and the discovery code.
#pragma once

#include <string>
#include <string_view>

namespace quillotone::text {

// Removes leading and trailing Unicode White_Space (ASCII space, tab, line feed … and U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from UTF-8 text.
std::string_view trim_space(std::string_view text);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace quillotone::text
