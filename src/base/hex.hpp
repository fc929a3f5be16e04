// Hexadecimal text for bytes, both ways. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillotone::hex {

// Lower-case digits, two per byte.
std::string encode(std::span<const std::uint8_t> bytes);

// Digits 0-9, a-f, A-F, two per byte; nullopt for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// The same into a caller-owned buffer of exactly text.size() / 2 bytes; false on any bad digit or size.
bool decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace quillotone::hex
