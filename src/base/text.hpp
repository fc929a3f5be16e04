// The few Unicode rules keys, settings and computer names need: white space, characters
// counted as code points, control characters, lossy UTF-8 decoding, and (from ICU) which
// characters draw nothing and which names look alike. Pure functions, any thread; the string_view
// ones are allocation-free.
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include <span>
#include <string_view>

namespace quillotone::text {

// Unicode's White_Space property (U+0009–000D, U+0020, U+0085, U+00A0, U+1680, U+2000–200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), from ICU.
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

// True for a character that draws nothing, or changes how the text around it is drawn, or may be
// taken for a plain space: one that ICU does not call printable (controls, format characters such
// as bidirectional marks, overrides, isolates, zero-width characters, the soft hyphen and tags;
// surrogates, private use, unassigned), a Default_Ignorable_Code_Point (Hangul fillers, variation
// selectors, the combining grapheme joiner), a Bidi_Control, or White_Space other than U+0020.
bool hidden(char32_t c);

// A name from another computer as it may be shown: every hidden character but the other spaces
// (no-break, em, ideographic, ...: Unicode's space separators) becomes U+FFFD, and ill-formed UTF-8 too, so that two names
// that look the same are the same text but for their spaces; `skeleton` tells those apart.
std::string shown(std::string_view bytes);

// UTF-8 text with every hidden character written as a JSON escape, \uXXXX in lower case (a
// surrogate pair beyond U+FFFF), and every ill-formed sequence as \ufffd; everything else as it is.
// Meant for a JSON document whose only non-ASCII characters are inside its strings, as a compact
// dump's are: the result is the same document, with nothing left to hide in a terminal.
std::string escape_hidden(std::string_view utf8);

// How a name looks, for telling look-alikes apart: ICU's confusable skeleton (Unicode's UTS #39)
// of the name without its Default_Ignorable characters, as the newer versions of that skeleton
// drop them too. Two names are confusable when their skeletons are equal: "Iiving room" and
// "living room", "studio\u200b" and "studio", "a\u00a0b" and "a b".
std::string skeleton(std::string_view utf8);

// The labels of computers that are listed together: each name as shown, with its address in
// parentheses when another's name is the same, confusable with it, or shown as the same text.
std::vector<std::string> distinct_labels(std::span<const std::string> names, std::span<const std::string> addresses);

}  // namespace quillotone::text
