#include "net/control/reply.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text.hpp"
#include "net/control/token.hpp"
#include "net/seal.hpp"

namespace quillotone::control {

using nlohmann::json;

namespace {

// The bytes of valid UTF-8 inside a JSON string, escapes included.
std::size_t escaped_size(const std::string& utf8) { return json(utf8).dump().size() - 2; }

// Output names come from the operating system and need not be valid UTF-8: replaced, not thrown
// on. What is too long keeps its longest start that fits with the ellipsis.
std::string fitted(std::string_view bytes, std::size_t limit) {
    std::string text = text::decode_lossy(bytes);
    if (escaped_size(text) <= limit) return text;
    constexpr std::string_view ellipsis = "…";
    // Every character takes a byte at least: no more than `limit` of them fit.
    for (std::size_t n = std::min(text::count_chars(text), limit); n > 0; --n) {
        std::string cut = std::string(text::first_chars(text, n)) + std::string(ellipsis);
        if (escaped_size(cut) <= limit) return cut;
    }
    return std::string(ellipsis);
}

}  // namespace

std::string write_reply(const Reply& reply) {
    json outputs = json::array();
    const std::size_t count = std::min(reply.outputs.size(), reply_max_outputs);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& o = reply.outputs[i];
        outputs.push_back(json::array({o.token, fitted(o.name, reply_max_name_bytes)}));
    }
    const json j = json::array({reply.volume, reply.output, std::move(outputs),
                                fitted(reply.message, reply_max_message_bytes)});
    return j.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::optional<std::vector<std::uint8_t>> seal_reply(const CipherKey& key,
                                                    std::span<const std::uint8_t, net::nonce_size> request_nonce,
                                                    std::string_view text) {
    net::Nonce nonce;
    // libsodium has to be initialised before its random generator is used.
    net::ensure_sodium();
    randombytes_buf(nonce.data(), nonce.size());
    return seal_reply(key, request_nonce, text, nonce);
}

std::optional<std::vector<std::uint8_t>> seal_reply(const CipherKey& key,
                                                    std::span<const std::uint8_t, net::nonce_size> request_nonce,
                                                    std::string_view text, const net::Nonce& nonce) {
    const std::size_t length = net::nonce_size + text.size();
    // The tag is not counted in this limit: with a 24-byte nonce, the text may take up to 31,976
    // bytes.
    if (length > net::reply_max_unsealed_size) return std::nullopt;
    std::vector<std::uint8_t> datagram(length + net::tag_size);
    std::copy(nonce.begin(), nonce.end(), datagram.begin());
    std::copy(text.begin(), text.end(), datagram.begin() + net::nonce_size);
    // The request's nonce goes in as associated data, which is what lets Remote::reply tell an
    // answer to its pending request from one to an earlier request.
    net::seal(key, datagram, length, request_nonce);
    return datagram;
}

std::optional<Reply> parse_reply(std::string_view text) {
    // With exceptions off, bad JSON gives a discarded value, which is not an array and so fails
    // the next test.
    const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_array() || j.size() != 4) return std::nullopt;
    const json& volume = j[0];
    const json& output = j[1];
    const json& outputs = j[2];
    const json& message = j[3];
    // A volume written as 50.0 is held as a float and is refused, even though its value is whole.
    if (!volume.is_number_integer() || !output.is_string() || !outputs.is_array() || !message.is_string())
        return std::nullopt;
    // Integers may be held signed or unsigned; read both without narrowing surprises.
    const bool in_range = volume.is_number_unsigned() ? volume.get<std::uint64_t>() <= 200
                                                      : volume.get<std::int64_t>() >= 0 && volume.get<std::int64_t>() <= 200;
    if (!in_range) return std::nullopt;

    Reply r;
    // The range check above makes both the signed read and the narrowing to 16 bits lossless.
    r.volume = static_cast<std::uint16_t>(volume.get<std::int64_t>());
    r.output = output.get<std::string>();
    r.message = message.get<std::string>();
    r.outputs.reserve(outputs.size());
    for (const json& entry : outputs) {
        // One bad entry rejects the whole reply; the entries already read are dropped with it.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string())
            return std::nullopt;
        const auto& tok = entry[0].get_ref<const std::string&>();
        if (!token_text(tok)) return std::nullopt;
        r.outputs.push_back({tok, entry[1].get<std::string>()});
    }
    return r;
}

}  // namespace quillotone::control
