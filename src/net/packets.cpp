/*
 * Lays out and reads the datagrams of a stream: hello, acknowledgement and audio. seal_ack answers
 * a sender's Hello with the run id, bound to those exact hello bytes, and open_ack recovers it.
 * That run id is then the associated data under which seal_audio seals and open_stream opens, so
 * packets of another run fail to authenticate. parse_audio reads the opened plaintext, and serves
 * unencrypted audio just as well.
 */
#include "net/packets.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdlib>

#include "net/seal.hpp"

namespace quillotone::net {

Hello::Hello(std::span<const std::uint8_t> prefix) {
    if (prefix.size() != hello_pairing_prefix_size && prefix.size() != hello_nearby_prefix_size) std::abort();
    std::copy(prefix.begin(), prefix.end(), bytes_.begin());
    // Set before renew, which finds the nonce by counting back from size_: a 4-byte prefix gives
    // 20 bytes, with the nonce at offset 4.
    size_ = prefix.size() + hello_nonce_size;
    renew();
}

Hello Hello::pairing() {
    return Hello(std::span(reinterpret_cast<const std::uint8_t*>(hello_pairing_magic.data()), magic_size));
}

// Only the trailing nonce changes. An acknowledgement of the earlier bytes does not open against
// the new ones, so a caller that still awaits one must keep a copy of them.
void Hello::renew() {
    ensure_sodium();
    randombytes_buf(bytes_.data() + size_ - hello_nonce_size, hello_nonce_size);
}

void Hello::renew(std::span<const std::uint8_t, hello_nonce_size> nonce) {
    std::copy(nonce.begin(), nonce.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_ - hello_nonce_size));
}

bool is_pairing_hello(std::span<const std::uint8_t> datagram) {
    return datagram.size() == hello_pairing_size && starts_with(datagram, hello_pairing_magic);
}

std::optional<PublicKey> nearby_hello_key(std::span<const std::uint8_t> datagram) {
    if (datagram.size() != hello_nearby_size || !starts_with(datagram, hello_nearby_magic)) return std::nullopt;
    PublicKey key;
    std::copy_n(datagram.begin() + magic_size, key.size(), key.begin());
    return key;
}

void seal_ack(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id,
              std::span<std::uint8_t, ack_size> out) {
    Nonce nonce;
    ensure_sodium();
    randombytes_buf(nonce.data(), nonce.size());
    seal_ack(key, hello, run_id, nonce, out);
}

void seal_ack(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id,
              const Nonce& nonce, std::span<std::uint8_t, ack_size> out) {
    // The nonce travels in the clear; seal encrypts the run id behind it in place and adds the
    // tag: 24 + 16 + 16 = 56 bytes.
    std::copy(nonce.begin(), nonce.end(), out.begin());
    std::copy(run_id.begin(), run_id.end(), out.begin() + nonce_size);
    seal(key, out, nonce_size + run_id_size, hello);
}

std::optional<RunId> open_ack(const CipherKey& key, std::span<const std::uint8_t> hello,
                              std::span<const std::uint8_t> datagram) {
    if (datagram.size() != ack_size) return std::nullopt;
    std::array<std::uint8_t, ack_size> copy;  // the caller's buffer stays as received
    std::copy(datagram.begin(), datagram.end(), copy.begin());
    auto plain = open(key, copy, hello);
    if (!plain) return std::nullopt;
    RunId run_id;
    std::copy(plain->begin(), plain->end(), run_id.begin());
    return run_id;
}

std::size_t seal_audio(const CipherKey& key, const RunId& run_id, const StreamId& stream, std::uint64_t counter,
                       const Block& block, std::span<std::uint8_t> out) {
    const std::size_t n = block.len;
    if (n < audio_min_samples || n > block_capacity || n % 2 != 0) std::abort();
    // For 2 samples this is 24 + 4 + 8 = 36 bytes, and the tag brings the packet to 52.
    const std::size_t length = nonce_size + position_size + n * sample_size;
    if (out.size() < length + tag_size) std::abort();
    std::uint8_t* p = out.data();
    const Nonce nonce = stream_nonce(stream, counter);
    std::memcpy(p, nonce.data(), nonce.size());
    store_u32(p + nonce_size, block.position);
    p += nonce_size + position_size;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, block.samples.data(), n * sample_size);
    } else {
        for (std::size_t i = 0; i < n; ++i, p += sample_size) store_f32(p, block.samples[i]);
    }
    return seal(key, out, length, run_id);
}

std::optional<Opened> open_stream(const CipherKey& key, const RunId& run_id, std::span<std::uint8_t> datagram) {
    if (datagram.size() < audio_min_size) return std::nullopt;
    auto plain = open(key, datagram, run_id);
    if (!plain) return std::nullopt;
    // The nonce holds the stream id and then the counter, so both are read from it. The nonce and
    // plaintext members are views into the datagram and hold good only while its buffer is left
    // alone.
    Opened o{{}, load_u64(datagram.data() + stream_id_size), datagram.first<nonce_size>(), *plain};
    std::copy_n(datagram.begin(), stream_id_size, o.stream.begin());
    return o;
}

std::optional<Audio> parse_audio(std::span<const std::uint8_t> plaintext) {
    // The length test comes before load_u32, which needs four bytes to be there. The payload stays
    // a view of the caller's bytes.
    if (!audio_length(plaintext.size())) return std::nullopt;
    return Audio{load_u32(plaintext.data()), plaintext.subspan(position_size)};
}

}  // namespace quillotone::net
