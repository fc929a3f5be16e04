// Fixed datagrams kept as hex files in tests/net/vectors: any change to the wire format makes the
// comparison fail. Whitespace in the files is ignored, so they can be wrapped.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"

namespace quillotone::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    auto bytes = hex::decode(digits);
    EXPECT_TRUE(bytes.has_value()) << "bad hex: " << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

inline std::vector<std::uint8_t> vector_file(const std::string& name) {
    std::ifstream in(std::string(QUILLOTONE_VECTORS_DIR) + "/" + name);
    EXPECT_TRUE(in) << "missing vector file " << name;
    std::stringstream text;
    text << in.rdbuf();
    return from_hex(text.str());
}

// Wrapped at 64 digits per line, as the files are written.
inline std::string wrapped_hex(std::span<const std::uint8_t> bytes) {
    std::string h = hex::encode(bytes), out;
    for (std::size_t i = 0; i < h.size(); i += 64) out += h.substr(i, 64) + "\n";
    return out;
}

// Compares with the file and, on a mismatch, prints what the code produces now.
inline void expect_vector(const std::string& name, std::span<const std::uint8_t> actual) {
    const auto expected = vector_file(name);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), actual.begin(), actual.end()))
        << name << " differs; the code now produces:\n" << wrapped_hex(actual);
}

}  // namespace quillotone::testing
