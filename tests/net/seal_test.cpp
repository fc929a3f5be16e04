/*
 * Checks seal and open against a published vector, against altered input and at the smallest size.
 * A buffer goes into seal as nonce then plaintext with room for the tag behind, and comes out as
 * nonce, ciphertext and tag, which open takes back with the same key and associated data. The
 * first two tests share one vector structure, whose fresh datagram copies let each tampering case
 * start from intact bytes.
 */
#include "net/seal.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "net/wire.hpp"
#include "vectors.hpp"

namespace quillotone::net {
namespace {

using testing::from_hex;

// Needs at least 64 hex digits: the span covers 32 bytes whatever size the decoded vector has.
CipherKey key_from(std::string_view hex_text) {
    auto bytes = from_hex(hex_text);
    return CipherKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
struct XChaChaVector {
    CipherKey key = key_from("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    std::vector<std::uint8_t> nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    std::vector<std::uint8_t> ad = from_hex("50515253c0c1c2c3c4c5c6c7");
    std::string_view plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    std::vector<std::uint8_t> ciphertext = from_hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
        "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
        "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e");
    std::vector<std::uint8_t> tag = from_hex("c0875924c1c7987947deafd8780acf49");

    // Joins the parts in wire order: 24 bytes of nonce, 114 of ciphertext and 16 of tag make 154.
    // The offsets in the tampering cases rely on this layout.
    std::vector<std::uint8_t> datagram() const {
        std::vector<std::uint8_t> d = nonce;
        d.insert(d.end(), ciphertext.begin(), ciphertext.end());
        d.insert(d.end(), tag.begin(), tag.end());
        return d;
    }
};

TEST(Seal, MatchesThePublishedXChaChaVector) {
    XChaChaVector v;
    std::vector<std::uint8_t> buffer = v.nonce;
    buffer.insert(buffer.end(), v.plaintext.begin(), v.plaintext.end());
    const std::size_t length = buffer.size();
    // The length passed to seal is taken before this growth, so it counts nonce and plaintext but
    // not the room for the tag.
    buffer.resize(length + tag_size);

    EXPECT_EQ(seal(v.key, buffer, length, v.ad), length + tag_size);
    EXPECT_EQ(buffer, v.datagram());

    auto plain = open(v.key, buffer, v.ad);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()), v.plaintext);
}

TEST(Seal, OpenRejectsEveryTampering) {
    const XChaChaVector v;
    const CipherKey other_key = key_from("818182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    std::vector<std::uint8_t> other_ad = v.ad;
    // One bit is enough: the last byte goes from c7 to c6. The other key likewise differs only in
    // its first byte, 81 for 80.
    other_ad.back() ^= 1;
    const std::size_t size = v.datagram().size();

    struct Case {
        const char* what;
        std::size_t flip;  // byte to flip, or size for none
        bool wrong_key, wrong_ad;
        std::size_t keep;  // bytes kept of the datagram
    } cases[] = {
        {"nonce byte", 3, false, false, size},
        {"last nonce byte", 23, false, false, size},
        {"ciphertext byte", 24, false, false, size},
        {"tag byte", size - 1, false, false, size},
        {"wrong key", size, true, false, size},
        {"wrong associated data", size, false, true, size},
        {"truncated by one", size, false, false, size - 1},
    };
    for (const auto& c : cases) {
        auto d = v.datagram();
        // A flip equal to size matches no byte, which leaves the datagram whole for the key,
        // associated data and truncation cases.
        if (c.flip < size) d[c.flip] ^= 0x01;
        d.resize(c.keep);
        EXPECT_FALSE(open(c.wrong_key ? other_key : v.key, d, c.wrong_ad ? other_ad : v.ad)) << c.what;
        // No unauthenticated plaintext is left behind where the ciphertext was.
        const std::string_view start(reinterpret_cast<const char*>(d.data()) + nonce_size, 8);
        EXPECT_NE(start, v.plaintext.substr(0, 8)) << c.what;
    }
}

TEST(Seal, EmptyPlaintextGivesTheSmallestDatagram) {
    const CipherKey key = key_from("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::array<std::uint8_t, sealing_overhead> buffer{};
    // A length of just the nonce means zero plaintext bytes, so the result is nonce and tag alone.
    EXPECT_EQ(seal(key, buffer, nonce_size, {}), sealing_overhead);
    auto plain = open(key, buffer, {});
    // An empty plaintext is still a success, so the result must hold a value before its emptiness
    // is checked.
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
    // One byte short of nonce + tag cannot even be tried.
    EXPECT_FALSE(open(key, std::span(buffer).first(sealing_overhead - 1), {}));
}

}  // namespace
}  // namespace quillotone::net
