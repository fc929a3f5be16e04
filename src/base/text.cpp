/*
 * Walks UTF-8 one code point at a time and copes with bad bytes instead of failing on them.
 * decode_at reports either a code point or the length of an ill-formed piece, at least one byte in
 * both cases, so the loops that step by that length come to an end. Trimming, replacing and the
 * control check are built on it. count_chars and first_chars look only at which bytes continue a
 * character, and so count correctly only in valid input.
 */
#include "base/text.hpp"

namespace quillotone::text {
namespace {

// `c` means something only when `ok` is true, but `len` holds in both cases, so a caller can step
// on without looking at `ok`.
struct Decoded {
    char32_t c = 0;
    std::size_t len = 1;  // bytes used; for an ill-formed sequence, its maximal subpart
    bool ok = false;
};

// Decodes the code point that starts at s[i] (i < s.size()).
Decoded decode_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t c;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; they fall
    // through to the one-byte failure below.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2, c = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3, c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // no overlongs
        if (b0 == 0xED) hi = 0x9F;       // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4, c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // no overlongs
        if (b0 == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
    } else {
        return {0, 1, false};
    }
    std::size_t k = 1;
    for (; k < need && i + k < s.size(); ++k) {
        const unsigned b = byte(i + k);
        // Only the second byte has a narrowed range. In E0 80 the loop stops at k = 1, so E0 is
        // one ill-formed piece and 80, decoded next, is another.
        const unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
        // For E2 82 AC, c starts as 2, becomes 0x82 and ends as 0x20AC.
        c = c << 6 | (b & 0x3F);
    }
    // The text ended early or a byte did not fit. That byte is not counted in the length, since it
    // may start a character of its own.
    if (k < need) return {0, k, false};
    return {c, need, true};
}

}  // namespace

bool white_space(char32_t c) {
    switch (c) {
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return (c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A);
    }
}

std::string_view trim(std::string_view utf8) {
    while (!utf8.empty()) {
        Decoded d = decode_at(utf8, 0);
        if (!d.ok || !white_space(d.c)) break;
        utf8.remove_prefix(d.len);
    }
    while (!utf8.empty()) {
        // The last code point starts at most 3 bytes before the last byte.
        std::size_t start = utf8.size() - 1;
        while (start > 0 && utf8.size() - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
            --start;
        Decoded d = decode_at(utf8, start);
        // The character must reach the very end. For a space followed by a stray 80, the step back
        // lands on the space, which decodes with length 1 of 2; without this test the stray byte
        // would be cut off as if it were the space.
        if (!d.ok || start + d.len != utf8.size() || !white_space(d.c)) break;
        utf8.remove_suffix(d.len);
    }
    return utf8;
}

namespace {

// The bytes as UTF-8 with every ill-formed sequence, and every code point that `replaced` names,
// as U+FFFD.
template <class Replaced>
std::string replacing(std::string_view bytes, Replaced replaced) {
    std::string out;
    // Only a first estimate: a single bad byte becomes the three bytes of U+FFFD, so the result
    // can outgrow it.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Decoded d = decode_at(bytes, i);
        if (d.ok && !replaced(d.c)) out.append(bytes.substr(i, d.len));
        else out.append("\xEF\xBF\xBD");
        i += d.len;
    }
    return out;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
    return replacing(bytes, [](char32_t) { return false; });
}

std::size_t count_chars(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
    return n;
}

std::string_view first_chars(std::string_view utf8, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < utf8.size(); ++i) {
        // The comparison holds at the first byte of the character after the n-th, so the cut never
        // splits one. With C3 A9 61 and n = 1 it stops at i = 2 and keeps both bytes of the first
        // character.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && seen++ == n) break;
    }
    return utf8.substr(0, i);
}

namespace {

bool invisible(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x115F || c == 0x1160 ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
           c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

std::string shown(std::string_view bytes) { return replacing(bytes, invisible); }

std::string look(std::string_view shown_utf8) {
    std::string out;
    out.reserve(shown_utf8.size());
    for (std::size_t i = 0; i < shown_utf8.size();) {
        Decoded d = decode_at(shown_utf8, i);
        // Runs are not merged: two spaces stay two, so names that differ in the number of spaces
        // still differ here.
        if (d.ok && white_space(d.c)) out += ' ';
        else out.append(shown_utf8.substr(i, d.len));
        i += d.len;
    }
    return out;
}

bool has_control(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        Decoded d = decode_at(utf8, i);
        if (!d.ok) return true;  // not text at all: no safer to show than a control character
        if (d.c <= 0x1F || (d.c >= 0x7F && d.c <= 0x9F)) return true;
        i += d.len;
    }
    return false;
}

}  // namespace quillotone::text
