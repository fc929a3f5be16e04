// What comes back to a sender, told apart: one table of datagrams, each with the kind the sender's
// loop acts on.
#include "net/sender_dispatch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "net/control/reply.hpp"
#include "net/key.hpp"
#include "net/packets.hpp"

namespace quillotone::net {
namespace {

std::vector<std::uint8_t> ack_of(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id) {
    std::vector<std::uint8_t> out(ack_size);
    seal_ack(key, hello, run_id, std::span<std::uint8_t, ack_size>(out));
    return out;
}

TEST(SenderDispatch, EachReturningDatagramHasItsKind) {
    ASSERT_GE(sodium_init(), 0);
    const CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    const CipherKey other_key = *net::key("ffeeddccbbaa99887766554433221100");
    RunId run_id, other_run;
    randombytes_buf(run_id.data(), run_id.size());
    randombytes_buf(other_run.data(), other_run.size());
    Hello hello = Hello::pairing();
    const std::vector<std::uint8_t> previous(hello.bytes().begin(), hello.bytes().end());
    hello.renew();

    Nonce request_nonce;
    randombytes_buf(request_nonce.data(), request_nonce.size());
    control::Reply state;
    state.volume = 80;
    const auto reply = control::seal_reply(key, request_nonce, control::write_reply(state));
    ASSERT_TRUE(reply);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        Returned kind;
    };
    const Case cases[] = {
        {"the acknowledgement of the current hello", ack_of(key, hello.bytes(), run_id), Returned::ack},
        {"an acknowledgement carrying another run's id (a restarted receiver)", ack_of(key, hello.bytes(), other_run),
         Returned::ignored},
        {"the acknowledgement of the previous hello", ack_of(key, previous, run_id), Returned::control},
        {"an acknowledgement under another key", ack_of(other_key, hello.bytes(), run_id), Returned::control},
        {"a control reply", *reply, Returned::control},
        {"56 bytes of junk", std::vector<std::uint8_t>(ack_size, 0x5a), Returned::control},
        {"shorter than any sealed datagram", std::vector<std::uint8_t>(sealing_overhead - 1, 0), Returned::ignored},
        {"empty", {}, Returned::ignored},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_returned(key, hello.bytes(), run_id, c.datagram).kind, c.kind) << c.what;
}

}  // namespace
}  // namespace quillotone::net
