// The few Unicode rules keys, settings and computer names need: white space, characters
// counted as code points, control characters, lossy UTF-8 decoding. Pure functions, any thread;
// the string_view ones are allocation-free.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillotone::text {

// Unicode's White_Space property (U+0009–000D, U+0020, U+0085, U+00A0, U+1680, U+2000–200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool white_space(char32_t c);

// `utf8` without leading and trailing White_Space characters. Bytes that are not valid UTF-8 are
// not white space, so trimming stops at them.
std::string_view trim(std::string_view utf8);

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (one per maximal subpart, as
// Unicode recommends).
std::string decode_lossy(std::string_view bytes);

// Number of code points in valid UTF-8.
std::size_t count_chars(std::string_view utf8);

// The first `n` code points of valid UTF-8 (all of it when it has fewer).
std::string_view first_chars(std::string_view utf8, std::size_t n);

// True when valid UTF-8 holds a C0 or C1 control character or DEL (U+0000–001F, U+007F–009F).
bool has_control(std::string_view utf8);

// A name from another computer as it may be shown: every character that changes how the text
// around it is drawn or is itself invisible (controls, bidirectional marks, overrides and
// isolates, zero-width characters, the soft hyphen, Hangul fillers, tags) becomes U+FFFD, so that
// two names that look the same are the same text but for their spaces (see look); ill-formed UTF-8
// too.
std::string shown(std::string_view bytes);

// How a shown name looks, for telling look-alikes apart: every White_Space character as one space.
std::string look(std::string_view shown_utf8);

}  // namespace quillotone::text
