#include "base/text.hpp"

#include <map>

#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <memory>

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

bool white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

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

bool hidden(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    return !u_isprint(u) || u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_hasBinaryProperty(u, UCHAR_BIDI_CONTROL) || (c != U' ' && u_isUWhiteSpace(u));
}

std::string shown(std::string_view bytes) {
    // Spaces of other widths draw as spaces: kept, for the name to read as it was meant.
    return replacing(bytes, [](char32_t c) { return hidden(c) && u_charType(static_cast<UChar32>(c)) != U_SPACE_SEPARATOR; });
}

std::string escape_hidden(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    auto escape = [&](char32_t unit) {  // one UTF-16 code unit
        static constexpr char digits[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
    };
    for (std::size_t i = 0; i < utf8.size();) {
        Decoded d = decode_at(utf8, i);
        if (!d.ok) {
            escape(0xFFFD);
        } else if (!hidden(d.c)) {
            out.append(utf8.substr(i, d.len));
        } else if (d.c <= 0xFFFF) {
            escape(d.c);
        } else {  // JSON escapes UTF-16 code units: a surrogate pair
            escape(0xD800 + ((d.c - 0x10000) >> 10));
            escape(0xDC00 + ((d.c - 0x10000) & 0x3FF));
        }
        i += d.len;
    }
    return out;
}

namespace {

struct SpoofCloser {
    void operator()(USpoofChecker* c) const { uspoof_close(c); }
};
using SpoofChecker = std::unique_ptr<USpoofChecker, SpoofCloser>;

// Opened once, as it loads ICU's confusables data; its const functions may be called from any
// thread. Null when that data cannot be loaded.
const USpoofChecker* spoof_checker() {
    static const SpoofChecker checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        SpoofChecker c(uspoof_open(&status));
        if (U_FAILURE(status)) return SpoofChecker();
        uspoof_setChecks(c.get(), USPOOF_CONFUSABLE, &status);
        return U_SUCCESS(status) ? std::move(c) : SpoofChecker();
    }();
    return checker.get();
}

}  // namespace

std::string skeleton(std::string_view utf8) {
    std::string visible;
    visible.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        Decoded d = decode_at(utf8, i);
        if (!d.ok || !u_hasBinaryProperty(static_cast<UChar32>(d.c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            visible.append(utf8.substr(i, d.len));
        i += d.len;
    }
    // Without a skeleton (no ICU data, or ill-formed UTF-8) a name is compared as it is, which
    // still tells the same names apart.
    const USpoofChecker* checker = spoof_checker();
    if (!checker) return visible;
    std::string out(visible.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = uspoof_getSkeletonUTF8(checker, 0, visible.data(), static_cast<int32_t>(visible.size()),
                                                 out.data(), static_cast<int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) return visible;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return visible;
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

std::vector<std::string> distinct_labels(std::span<const std::string> names, std::span<const std::string> addresses) {
    // Two names that ICU finds confusable ("Iiving room" and "living room", or two that differ only
    // in invisible characters or in which space they use) get their addresses, like any two that
    // are the same; so do two whose shown labels are the same text (invisible characters of
    // different kinds, both shown as U+FFFD).
    std::vector<std::string> shown_names, skeletons;
    std::map<std::string, int> same_name, same_skeleton;
    for (const auto& n : names) {
        ++same_name[shown_names.emplace_back(shown(n))];
        ++same_skeleton[skeletons.emplace_back(skeleton(n))];
    }
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < names.size(); ++i)
        labels.push_back(same_name[shown_names[i]] > 1 || same_skeleton[skeletons[i]] > 1
                             ? shown_names[i] + " (" + (i < addresses.size() ? addresses[i] : std::string()) + ")"
                             : shown_names[i]);
    return labels;
}

}  // namespace quillotone::text
