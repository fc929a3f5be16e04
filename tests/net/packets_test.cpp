/*
 * Checks the stream's datagrams: hellos, sealed acknowledgements and sealed audio. Fixed supplies
 * constant keys, nonces and blocks, so sealing them can be compared byte for byte with stored
 * vector files, and opening those files must give the inputs back. The remaining tests cover what
 * a receiver relies on: sizes, the nonce sent in clear, and refusal under another key, run id or
 * hello. Opening works inside the caller's buffer, so the results point into it and a test that
 * opens one datagram several times needs copies.
 */
#include "net/packets.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "net/key.hpp"
#include "vectors.hpp"

namespace quillotone::net {
namespace {

using testing::expect_vector;
using testing::vector_file;

// Gives each byte its own value, so a field written at the wrong offset or in the wrong order
// shows up in the vectors.
template <std::size_t N>
std::array<std::uint8_t, N> counting_from(std::uint8_t first) {
    std::array<std::uint8_t, N> a;
    std::iota(a.begin(), a.end(), first);
    return a;
}

// The fixed inputs of every vector file.
struct Fixed {
    CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    std::array<std::uint8_t, hello_nonce_size> hello_nonce = counting_from<hello_nonce_size>(0x10);
    RunId run_id = counting_from<run_id_size>(0xa0);
    StreamId stream = counting_from<stream_id_size>(0xb0);
    Nonce ack_nonce = counting_from<nonce_size>(0xc0);

    // renew() with a given nonce replaces the one the hello was made with; without that the bytes
    // would differ from run to run and match no stored file.
    Hello pairing_hello() const {
        Hello h = Hello::pairing();
        h.renew(hello_nonce);
        return h;
    }
    // The prefix counts up from 0x20 and the magic then overwrites its first 4 bytes, so the
    // ephemeral key inside it begins with 0x24.
    Hello nearby_hello() const {
        std::array<std::uint8_t, hello_nearby_prefix_size> prefix = counting_from<hello_nearby_prefix_size>(0x20);
        std::copy(hello_nearby_magic.begin(), hello_nearby_magic.end(), prefix.begin());
        Hello h(prefix);
        h.renew(hello_nonce);
        return h;
    }
    // One stereo frame is two samples, the smallest block the tests seal. Both values are exact in
    // binary, so they can be compared without a tolerance.
    static Block one_frame() {
        Block b;
        b.samples[0] = 0.5f;
        b.samples[1] = -0.25f;
        b.len = 2;
        b.position = 0;
        return b;
    }
    static Block full() {
        Block b;
        // Dividing by a power of two keeps each value exact, and no two samples are equal: the
        // first is -0.3125 and the last, 319/512 - 0.3125, is 0.310546875.
        for (std::size_t i = 0; i < block_capacity; ++i) b.samples[i] = static_cast<float>(i) / 512.0f - 0.3125f;
        b.len = block_capacity;
        b.position = 0xfffffff0u;  // close to the wrap
        return b;
    }
};

TEST(Vectors, EveryStreamDatagramIsByteForByteTheSame) {
    Fixed f;
    expect_vector("hello_pairing.hex", f.pairing_hello().bytes());
    expect_vector("hello_nearby.hex", f.nearby_hello().bytes());

    std::array<std::uint8_t, ack_size> ack;
    seal_ack(f.key, f.pairing_hello().bytes(), f.run_id, f.ack_nonce, ack);
    expect_vector("ack.hex", ack);

    // The buffer is larger than the biggest audio datagram, 1324 bytes, so only the first n bytes
    // that seal_audio reports are compared.
    std::array<std::uint8_t, 1400> buffer;
    std::size_t n = seal_audio(f.key, f.run_id, f.stream, 0, Fixed::one_frame(), buffer);
    expect_vector("audio_1frame.hex", std::span(buffer).first(n));
    // The counter's eight bytes all differ, so a wrong byte order cannot go unnoticed.
    n = seal_audio(f.key, f.run_id, f.stream, 0x0102030405060708, Fixed::full(), buffer);
    expect_vector("audio_full.hex", std::span(buffer).first(n));
}

TEST(Vectors, StoredDatagramsOpenToTheirInputs) {
    Fixed f;
    auto ack = vector_file("ack.hex");
    // An acknowledgement is bound to the hello it answers, so it opens only with the very bytes
    // used when the vector was sealed.
    EXPECT_EQ(open_ack(f.key, f.pairing_hello().bytes(), ack), f.run_id);

    auto hello = vector_file("hello_nearby.hex");
    auto eph = nearby_hello_key(hello);
    ASSERT_TRUE(eph);
    EXPECT_EQ((*eph)[0], 0x24);  // bytes 4..36 of the prefix

    auto full = vector_file("audio_full.hex");
    auto opened = open_stream(f.key, f.run_id, full);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->stream, f.stream);
    EXPECT_EQ(opened->counter, 0x0102030405060708u);
    auto audio = parse_audio(opened->plaintext);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->position, 0xfffffff0u);
    ASSERT_EQ(audio->samples(), block_capacity);
    const Block expected = Fixed::full();
    for (std::size_t i = 0; i < block_capacity; ++i) EXPECT_EQ(audio->sample(i), expected.samples[i]) << i;
}

TEST(Packets, AudioPacketSizesFollowTheBlock) {
    Fixed f;
    std::array<std::uint8_t, 1400> buffer;
    for (std::size_t len : {2u, 4u, 318u, 320u}) {
        Block b = Fixed::full();
        b.len = len;
        const std::size_t n = seal_audio(f.key, f.run_id, f.stream, 9, b, buffer);
        // 28 is the 24-byte nonce plus the 4-byte position; then come 4 bytes a sample and a
        // 16-byte tag. Two samples give 28 + 8 + 16 = 52. Whole stereo frames add multiples of 8,
        // so the length always leaves 4 when divided by 8.
        EXPECT_EQ(n, 28 + 4 * len + 16) << len;
        EXPECT_EQ(n % 8, 4u) << len;
    }
    EXPECT_EQ(seal_audio(f.key, f.run_id, f.stream, 0, Fixed::one_frame(), buffer), 52u);
    EXPECT_EQ(seal_audio(f.key, f.run_id, f.stream, 0, Fixed::full(), buffer), 1324u);
}

TEST(Packets, AudioRoundTripsAndNonceCarriesStreamAndCounter) {
    Fixed f;
    std::array<std::uint8_t, 1400> buffer;
    const std::size_t n = seal_audio(f.key, f.run_id, f.stream, 77, Fixed::one_frame(), buffer);
    EXPECT_TRUE(std::equal(f.stream.begin(), f.stream.end(), buffer.begin()));  // nonce in clear
    // The nonce is the 16-byte stream id followed by the counter, which is why the counter is read
    // at offset 16.
    EXPECT_EQ(load_u64(buffer.data() + 16), 77u);
    const Nonce nonce = stream_nonce(f.stream, 77);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), buffer.begin()));
    auto opened = open_stream(f.key, f.run_id, std::span(buffer).first(n));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->counter, 77u);
    // The nonce is a view into the datagram and not a copy, so the buffer must outlive the opened
    // result.
    EXPECT_EQ(opened->nonce.data(), buffer.data());
    auto audio = parse_audio(opened->plaintext);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->samples(), 2u);
    EXPECT_EQ(audio->sample(0), 0.5f);
    EXPECT_EQ(audio->sample(1), -0.25f);
}

TEST(Packets, AudioOpensOnlyUnderItsRunId) {
    Fixed f;
    std::array<std::uint8_t, 1400> buffer;
    const std::size_t n = seal_audio(f.key, f.run_id, f.stream, 0, Fixed::full(), buffer);
    const std::vector<std::uint8_t> sealed(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    // Each attempt opens a fresh copy, so a refusal cannot damage the next one. The right key and
    // run id come last and must succeed, which shows that the earlier refusals were not due to a
    // bad datagram.
    auto attempt = [&](const CipherKey& key, const RunId& run_id) {
        auto d = sealed;  // a failed open wipes the ciphertext
        return open_stream(key, run_id, d).has_value();
    };
    RunId restarted = f.run_id;
    restarted[15] ^= 1;  // the receiver restarted: same pairing key, new run id
    EXPECT_FALSE(attempt(f.key, restarted));
    EXPECT_FALSE(attempt(*net::key("ffeeddccbbaa99887766554433221100"), f.run_id));
    EXPECT_TRUE(attempt(f.key, f.run_id));
}

TEST(Packets, AcknowledgementAnswersOnlyTheHelloTransmissionItWasSealedFor) {
    Fixed f;
    for (Hello hello : {f.pairing_hello(), f.nearby_hello()}) {
        // The bytes are copied out because renew() below changes the hello, and the checks after
        // it still need the one that was sent.
        const std::vector<std::uint8_t> sent(hello.bytes().begin(), hello.bytes().end());
        std::array<std::uint8_t, ack_size> ack;
        seal_ack(f.key, sent, f.run_id, ack);
        EXPECT_EQ(open_ack(f.key, sent, ack), f.run_id);

        hello.renew();  // the next keep-alive: new hello nonce
        EXPECT_FALSE(open_ack(f.key, hello.bytes(), ack));
        EXPECT_FALSE(open_ack(f.key, sent, std::span(ack).first(55)));
        EXPECT_FALSE(open_ack(*net::key("ffeeddccbbaa99887766554433221100"), sent, ack));
    }
}

TEST(Packets, HelloKeepsItsPrefixAndRenewsOnlyTheNonce) {
    Hello h = Hello::pairing();
    ASSERT_EQ(h.bytes().size(), hello_pairing_size);
    EXPECT_TRUE(starts_with(h.bytes(), "QN01"));
    const std::vector<std::uint8_t> before(h.bytes().begin(), h.bytes().end());
    h.renew();
    // The 4-byte magic is unchanged while the whole hello differs, so the difference must lie in
    // the nonce.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4, h.bytes().begin()));
    EXPECT_FALSE(std::equal(before.begin(), before.end(), h.bytes().begin()));

    Fixed f;
    EXPECT_EQ(f.nearby_hello().bytes().size(), hello_nearby_size);
}

TEST(Packets, ReceiverRecognisesHellosByKindAndExactLength) {
    Fixed f;
    auto pairing = vector_file("hello_pairing.hex");
    auto nearby = vector_file("hello_nearby.hex");
    // Fatal, because first(19) and first(51) below need at least that many bytes. A nearby hello
    // is 52 bytes, the same as one sealed frame of audio, so length alone cannot tell them apart
    // and the magic has to match too.
    ASSERT_EQ(pairing.size(), 20u);
    ASSERT_EQ(nearby.size(), 52u);
    EXPECT_TRUE(is_pairing_hello(pairing));
    EXPECT_FALSE(is_pairing_hello(nearby));
    EXPECT_FALSE(is_pairing_hello(std::span(pairing).first(19)));
    auto longer = pairing;
    longer.push_back(0);
    EXPECT_FALSE(is_pairing_hello(longer));

    EXPECT_TRUE(nearby_hello_key(nearby));
    EXPECT_FALSE(nearby_hello_key(pairing));
    EXPECT_FALSE(nearby_hello_key(std::span(nearby).first(51)));
    auto wrong_magic = nearby;
    // Turns "QN02" into the pairing magic "QN01" while keeping the nearby length, so kind and
    // length disagree.
    wrong_magic[3] = '1';
    EXPECT_FALSE(nearby_hello_key(wrong_magic));
}

// Audio is a 4-byte position and 1 to 160 frames of 8 bytes, so valid lengths run from 12 to 1284
// in steps of 8. 16 would hold a frame and a half, 4 holds no frame, and 1292 would be 161 frames.
TEST(Packets, AudioPlaintextLengthsThatCanBeAudio) {
    std::array<std::uint8_t, 1300> bytes{};
    store_u32(bytes.data(), 123456);
    struct Case {
        std::size_t length;
        bool audio;
    } cases[] = {
        {0, false},    {4, false},     {11, false},   {12, true},  // one frame
        {16, false},   {20, true},     {24, false},  // a control request
        {1276, true},  {1284, true},   {1285, false}, {1292, false},  // above 320 samples
    };
    for (auto c : cases) {
        auto a = parse_audio(std::span(bytes).first(c.length));
        EXPECT_EQ(a.has_value(), c.audio) << c.length;
        if (a) {
            EXPECT_EQ(a->position, 123456u);
            // The payload is what remains after the position: 20 bytes of plaintext leave 16,
            // which is two frames.
            EXPECT_EQ(a->payload.size(), c.length - 4);
        }
    }
}

}  // namespace
}  // namespace quillotone::net
