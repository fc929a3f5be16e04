#include "base/text.hpp"

#include <cstdint>

namespace quillotone::text {
namespace {

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at `i`; returns its length, 0 if malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    std::size_t len;
    if (c < 0x80) return cp = c, 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Length of the sequence that ends at `end` (exclusive), 0 if none is well-formed there.
std::size_t decode_back(std::string_view s, std::size_t end, char32_t& cp) {
    for (std::size_t len = 1; len <= 4 && len <= end; ++len)
        if (decode(s, end - len, cp) == len) return len;
    return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
    char32_t cp;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = decode(text, start, cp);
        if (len == 0 || !white_space(cp)) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t len = decode_back(text, end, cp);
        if (len == 0 || !white_space(cp)) break;
        end -= len;
    }
    return text.substr(start, end - start);
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        std::size_t len = decode(bytes, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace quillotone::text
