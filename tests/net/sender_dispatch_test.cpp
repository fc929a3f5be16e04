// What comes back to a sender, told apart: one table of datagrams, each with the kind the sender's
// loop acts on.
#include "net/sender_dispatch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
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
         Returned::restarted},
        {"the acknowledgement of the previous hello", ack_of(key, previous, run_id), Returned::control},
        {"an acknowledgement under another key", ack_of(other_key, hello.bytes(), run_id), Returned::control},
        {"a control reply", *reply, Returned::control},
        {"56 bytes of junk", std::vector<std::uint8_t>(ack_size, 0x5a), Returned::control},
        {"shorter than any sealed datagram", std::vector<std::uint8_t>(sealing_overhead - 1, 0), Returned::ignored},
        {"empty", {}, Returned::ignored},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_returned(key, hello.bytes(), run_id, c.datagram).kind, c.kind) << c.what;
    EXPECT_EQ(classify_returned(key, hello.bytes(), run_id, ack_of(key, hello.bytes(), other_run)).run_id, other_run)
        << "a restarted receiver's run id is the one a new stream is sealed with";
}

// A receiver's extension frame, sealed bound to `offer`.
std::vector<std::uint8_t> bound(const CipherKey& key, const Nonce& offer, std::span<const std::uint8_t> plain) {
    std::vector<std::uint8_t> out(nonce_size + plain.size() + tag_size);
    std::copy(plain.begin(), plain.end(), out.begin() + nonce_size);
    out.resize(seal_to_sender(key, offer, out, plain.size()));
    return out;
}

// Loss repair's frames are told by length and by the offer they are bound to: an accept only of the
// offer sent last, a request of the bound offer or, its accept lost, of the current one; anything of
// those lengths that opens neither way (a control reply of 72 or 96 bytes among them) goes on to the
// control path untouched.
TEST(SenderDispatch, RepairFramesAreThoseBoundToOurOffers) {
    ASSERT_GE(sodium_init(), 0);
    const CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    RunId run_id;
    randombytes_buf(run_id.data(), run_id.size());
    const Hello hello = Hello::pairing();
    Nonce current, earlier, stranger;
    for (Nonce* n : {&current, &earlier, &stranger}) randombytes_buf(n->data(), n->size());

    std::array<std::uint8_t, 56> plain;
    const Accept accept{feature_repair, 640};
    const auto accept_of = [&](const Nonce& offer) {
        return bound(key, offer, std::span(plain).first(write_accept(accept, plain)));
    };
    const RepairEntry entries[] = {{4000, 160}, {4160, 20}};
    const auto request_of = [&](const Nonce& offer) {
        return bound(key, offer, std::span(plain).first(write_repair_request(entries, plain)));
    };
    // Control replies that happen to have these lengths.
    const auto reply_of = [&](std::size_t json) {
        return *control::seal_reply(key, current, std::string(json, ' '));
    };
    ASSERT_EQ(reply_of(32).size(), accept_size);
    ASSERT_EQ(reply_of(56).size(), repair_request_size);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        Offers offers;
        Returned kind;
        bool to_current = false;
    };
    const Case cases[] = {
        {"an accept of the current offer", accept_of(current), {&current, &earlier}, Returned::accept},
        {"an accept of an earlier offer", accept_of(earlier), {&current, &earlier}, Returned::ignored},
        {"an accept before any offer", accept_of(current), {}, Returned::control},
        {"a request bound to the live binding", request_of(earlier), {&current, &earlier}, Returned::repair_request},
        {"a request bound to the current offer, its accept lost", request_of(current), {&current, &earlier},
         Returned::repair_request, true},
        {"a request bound to the current offer with no binding yet", request_of(current), {&current, nullptr},
         Returned::repair_request, true},
        {"a request bound to the offer the binding and current share", request_of(current), {&current, &current},
         Returned::repair_request},
        {"a request bound to an offer that no longer binds", request_of(earlier), {&current, nullptr},
         Returned::control},
        {"a request bound to nothing of ours", request_of(stranger), {&current, &earlier}, Returned::control},
        {"an offer, which only a sender sends", bound(key, current, std::span(plain).first(write_offer({}, plain))),
         {&current, &earlier}, Returned::ignored},
        {"a 72-byte control reply", reply_of(32), {&current, &earlier}, Returned::control},
        {"a 96-byte control reply", reply_of(56), {&current, &earlier}, Returned::control},
    };
    for (const auto& c : cases) {
        const auto r = classify_returned(key, hello.bytes(), run_id, c.datagram, c.offers);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.to_current, c.to_current) << c.what;
        if (r.kind == Returned::accept) {
            EXPECT_EQ(r.accept, accept) << c.what;
        }
        if (r.kind == Returned::repair_request) {
            const auto used = r.request.used();
            EXPECT_TRUE(std::equal(used.begin(), used.end(), std::begin(entries), std::end(entries))) << c.what;
        }
    }
}

}  // namespace
}  // namespace quillotone::net
