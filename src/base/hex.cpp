/*
 * Turns bytes into hexadecimal text and back; decode only sizes a vector and leaves the digits to
 * decode_into, which also serves callers that bring their own buffer.
 */
#include "base/hex.hpp"

namespace quillotone::hex {
namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool decode_into(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() % 2 != 0 || out.size() != text.size() / 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        // A bad digit found late leaves the bytes before it already written, so after false the
        // contents of `out` mean nothing.
        if (hi < 0 || lo < 0) return false;
        // "3f" gives hi = 3 and lo = 15, so the byte is 3 * 16 + 15 = 63.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    if (!decode_into(text, out)) return std::nullopt;
    return out;
}

}  // namespace quillotone::hex
