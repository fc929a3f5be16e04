// Fixed-size secret bytes that are wiped with sodium_memzero when dropped or overwritten.
// A plain value: no allocation, safe on the real-time paths.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillotone {

template <std::size_t N>
class Secret {
public:
    Secret() { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> from) { std::copy(from.begin(), from.end(), bytes_.begin()); }
    Secret(const Secret& other) : bytes_(other.bytes_) {}
    Secret& operator=(const Secret& other) {
        if (this != &other) bytes_ = other.bytes_;
        return *this;
    }
    ~Secret() { wipe(); }

    void wipe() { sodium_memzero(bytes_.data(), N); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }

    // Constant-time comparison.
    bool operator==(const Secret& other) const { return sodium_memcmp(bytes_.data(), other.bytes_.data(), N) == 0; }

private:
    std::array<std::uint8_t, N> bytes_;
};

// The 32-byte key of the authenticated cipher.
using CipherKey = Secret<32>;

}  // namespace quillotone
