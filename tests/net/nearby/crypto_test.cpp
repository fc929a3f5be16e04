// Known answers for the primitives of the key agreement, and the agreement's own properties.
#include <gtest/gtest.h>

#include <sodium.h>

#include "base/hex.hpp"
#include "net/nearby/derive.hpp"
#include "net/nearby/hkdf.hpp"
#include "vectors.hpp"

namespace quillotone::net::nearby {
namespace {

using testing::from_hex;

// The length check is an EXPECT, since gtest's ASSERT macros cannot be used in a function that
// returns a value. The copy therefore takes the smaller of the two lengths: a mistyped constant
// fails the test but reads and writes nothing out of bounds, and missing bytes stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> bytes(std::string_view hex_text) {
    auto v = from_hex(hex_text);
    std::array<std::uint8_t, N> a{};
    EXPECT_EQ(v.size(), N) << hex_text;
    std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
    return a;
}

// The temporary array lives until the end of the full expression, so the span is valid for the
// whole constructor call.
StaticSecret secret(std::string_view hex_text) { return StaticSecret(std::span<const std::uint8_t, 32>(bytes<32>(hex_text))); }

// RFC 7748 section 6.1.
const char* const alice_secret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
const char* const alice_public = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* const bob_secret = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
const char* const bob_public = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

TEST(X25519, Rfc7748Vectors) {
    struct Case {
        const char *scalar, *u, *out;
    } cases[] = {
        // Section 5.2.
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // Section 6.1: the shared secret from both sides.
        {alice_secret, bob_public, "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47"},
        {bob_secret, alice_public, "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47"},
    };
    // The scalars go in as the RFC prints them, because crypto_scalarmult clamps them itself. The
    // second u ends in byte 0x93, whose top bit X25519 must ignore, so it counts as 0x13.
    for (const auto& c : cases) {
        auto k = bytes<32>(c.scalar), u = bytes<32>(c.u);
        std::array<std::uint8_t, 32> out;
        ASSERT_EQ(crypto_scalarmult(out.data(), k.data(), u.data()), 0);
        EXPECT_EQ(hex::encode(out), c.out);
    }
    // These two lines tie public_key() to the same RFC key pairs: it has to multiply the secret by
    // the base point just as libsodium does above.
    EXPECT_EQ(hex::encode(public_key(secret(alice_secret))), alice_public);
    EXPECT_EQ(hex::encode(public_key(secret(bob_secret))), bob_public);
}

// Scalar and point both start as 9, in little-endian order, so only the first byte is set. Each
// round's output becomes the next scalar and the old scalar becomes the next point, which makes
// one wrong round spoil all later ones.
TEST(X25519, Rfc7748IteratedVector) {
    std::array<std::uint8_t, 32> k{9}, u{9}, r;
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_EQ(crypto_scalarmult(r.data(), k.data(), u.data()), 0);
        // u must take the old scalar before k is overwritten, or both would hold the new result.
        u = k;
        k = r;
        if (i == 1) {
            EXPECT_EQ(hex::encode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hex::encode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Hkdf, Rfc5869Sha256Vectors) {
    // The upper end is exclusive and the bounds are ints, because 0x100 does not fit in a byte:
    // range(0xb0, 0x100) gives 80 bytes, the last of them 0xff.
    auto range = [](int from, int to) {
        std::vector<std::uint8_t> v;
        for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
        return v;
    };
    // SHA-256 yields 32 bytes a block, so the lengths make expansion chain its blocks: 42 bytes
    // need two (32 + 10) and 82 need three (32 + 32 + 18). The last case has neither salt nor
    // info.
    struct Case {
        std::vector<std::uint8_t> ikm, salt, info;
        std::size_t length;
        const char *prk, *okm;
    } cases[] = {
        {std::vector<std::uint8_t>(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {std::vector<std::uint8_t>(22, 0x0b), {}, {}, 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // Extract and expand are compared separately, so a failure shows which of the two steps is
        // wrong. The size of okm tells hkdf_expand how much to produce.
        const Secret<32> prk = hkdf_extract(c.salt, c.ikm);
        EXPECT_EQ(hex::encode(prk.span()), c.prk);
        std::vector<std::uint8_t> okm(c.length);
        hkdf_expand(prk, c.info, okm);
        EXPECT_EQ(hex::encode(okm), c.okm);
    }
}

TEST(Derive, KnownAnswerAndBothSidesAgree) {
    const auto a = bytes<32>(alice_public), b = bytes<32>(bob_public);
    // HKDF-SHA-256("Morvaine-k4q", shared of RFC 7748 6.1, A ‖ B), computed independently.
    const char* expected = "5977417568d18fb64497367ecf4ce6497ea3dae5807dba6624ef79561777dcfa";
    auto sender = derive(secret(alice_secret), b, a, b);   // e = a, peer P = B: derive(e, P, E, P)
    auto receiver = derive(secret(bob_secret), a, a, b);   // s = b: derive(s, E, E, P)
    ASSERT_TRUE(sender && receiver);
    EXPECT_EQ(hex::encode(sender->span()), expected);
    EXPECT_EQ(*sender, *receiver);

    // Secret and peer key are as for the receiver above, so the shared secret is the same and only
    // the two context keys trade places. The different result shows that their order is part of
    // the derivation.
    auto swapped = derive(secret(bob_secret), a, b, a);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(hex::encode(swapped->span()), "1633ede534f1370f0f405af282d73845a6766304d203762f4eca4365c4013f0e");
}

// A clamped scalar is a multiple of 8, so multiplying any of these points gives zero whatever the
// secret is, and the agreed key would hold nothing secret. The constants are little-endian: ec
// first and 7f last is 2^255 − 20. The context keys are ordinary ones, which leaves the peer key
// as the only ground for refusal.
TEST(Derive, RefusesPeerKeysOfSmallOrder) {
    const StaticSecret s = secret(bob_secret);
    const auto ctx = bytes<32>(alice_public);
    for (const char* peer : {
             "0000000000000000000000000000000000000000000000000000000000000000",  // 0
             "0100000000000000000000000000000000000000000000000000000000000000",  // 1
             "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p − 1
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
         }) {
        EXPECT_FALSE(derive(s, bytes<32>(peer), ctx, ctx)) << peer;
    }
    // The sending side meets the same refusal through the receiver's key, and reports it as a
    // message meant for the user.
    auto c = client(bytes<32>("0000000000000000000000000000000000000000000000000000000000000000"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Invalid device");
}

// Two calls for one receiver must share nothing: the prefix carries the ephemeral public key, so a
// new key pair changes both the prefix and the agreed key.
TEST(Client, EveryConnectionHasItsOwnKeyThatTheReceiverCanDerive) {
    const StaticSecret receiver = secret(bob_secret);
    const PublicKey p = public_key(receiver);
    auto first = client(p), second = client(p);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->prefix, second->prefix);
    EXPECT_NE(first->key, second->key);

    for (const auto* agreement : {&*first, &*second}) {
        EXPECT_TRUE(starts_with(agreement->prefix, "QN02"));
        PublicKey e;
        // The prefix is the 4-byte magic followed by the 32-byte ephemeral key, 36 bytes in all,
        // so the key starts at offset 4.
        std::copy_n(agreement->prefix.begin() + 4, 32, e.begin());
        auto k = derive(receiver, e, e, p);  // the receiver's side, from the hello alone
        ASSERT_TRUE(k);
        EXPECT_EQ(*k, agreement->key);
    }
}

}  // namespace
}  // namespace quillotone::net::nearby
