// Our sender with a receiver written from the wire format alone (tests/support/peer/peer.py, which
// knows nothing of the extension frames): three computers in network namespaces, the sender S
// playing to our receiver R and to the Python receiver D with one pairing key. D takes the whole
// capture and drops each extension frame it opens; the sender says that D is not in sync while R
// is; and D, in that party, takes what it takes when it is the only receiver. A last test feeds D
// datagrams one at a time, to show what its counts mean.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/udp.hpp"
#include "net/key.hpp"
#include "net/seal.hpp"
#include "child.hpp"
#include "computer.hpp"
#include "netns.hpp"
#include "process.hpp"
#include "signal.hpp"
#include "sound_server.hpp"
#include "stall_watch.hpp"

namespace quillotone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::ServerKind;
using testing::SoundServer;

constexpr unsigned rate = 48000;
constexpr double tone_seconds = 5;

struct Party : ThreeComputers {
    explicit Party(ServerKind server) : ThreeComputers("qdr", "10.86.1", server) {}
};

// Frames of hard silence between two frames, in runs of 8 frames or more (a tone crosses zero
// between two frames): a hole that the receiver filled with zeros.
std::size_t silent_frames(const std::vector<float>& s, std::size_t from, std::size_t to) {
    to = std::min(to, s.size() / 2);
    return from < to ? testing::hard_silence(std::span(s).subspan(2 * from, 2 * (to - from))) : 0;
}

// What D said at the end (its JSON line) and the samples it wrote.
struct Heard {
    nlohmann::json said;
    std::vector<float> samples;
    bool stalled = false;  // the machine itself stalled while the tone played
};

class WireFormatReceiver : public ::testing::TestWithParam<ServerKind> {
protected:
    static void TearDownTestSuite() { party_.drop(); }
    void SetUp() override {
        party = &party_.on(GetParam());
        if (party->net.loopback()) GTEST_SKIP() << "needs three addresses (network namespaces)";
        party->reset();
        sender = &party->sender;
        r = &party->receiver;
        d = &party->other;
        ASSERT_EQ(r->run({"keygen"}).exit_code, 0);
        key = files::read(r->settings() / "key").value_or("");
        key.erase(key.find_last_not_of(" \r\n") + 1);
        fs::copy_file(r->settings() / "key", sender->settings() / "key", fs::copy_options::overwrite_existing);
    }

    Child start_receiver(Computer& c) {
        Child child = c.start({"receive"}, c.home.path() + "/receiver.err");
        EXPECT_TRUE(eventually([&] { return c.logged("Waiting for audio"); }, 5s)) << c.log();
        return child;
    }
    // The Python receiver on D, until it is told to stop.
    Child start_wire_format_receiver() {
        const std::string err = d->home.path() + "/peer.err";
        fs::remove(err);
        Child child(d->host.exec({"/usr/bin/python3", PEER_SCRIPT, "receive", key, "--seconds", "60", "--out", samples_path()}),
                    {}, said_path(), err);
        EXPECT_TRUE(eventually([&] { return files::read(err).value_or("").find("listening") != std::string::npos; }, 5s))
            << files::read(err).value_or("");
        return child;
    }
    std::string samples_path() const { return d->home.path() + "/heard.raw"; }
    std::string said_path() const { return d->home.path() + "/heard.json"; }

    // Sends to `hosts` while a tone plays into the sender's capture; `meanwhile` runs as it plays.
    Heard send_tone(const std::vector<std::string>& hosts, const std::function<void()>& meanwhile) {
        Heard heard;
        Child peer = start_wire_format_receiver();
        std::vector<std::string> args = {"send"};
        args.insert(args.end(), hosts.begin(), hosts.end());
        const std::string err = sender->home.path() + "/send.err";
        Child send = sender->start(args, err);
        EXPECT_TRUE(eventually([&] { return sender->sound.default_sink() == "quillotone_capture"; }, 5s));
        std::this_thread::sleep_for(500ms);  // the capture's stream runs by now
        const std::string wav = sender->home.path() + "/tone.wav";
        testing::write_wav(wav, testing::sine(997, 0.5, rate, std::size_t(tone_seconds * rate), 2), rate, 2);
        testing::StallWatch stalls(4.0);
        Child tone = sender->sound.play(wav, "", "tone");
        meanwhile();
        EXPECT_EQ(tone.wait(15s), 0);
        std::this_thread::sleep_for(300ms);
        stalls.stop();
        heard.stalled = stalls.count(4.0) > 0;
        send.signal(SIGINT);
        EXPECT_EQ(send.wait(5s), 0) << files::read(err).value_or("");
        peer.signal(SIGTERM);
        EXPECT_EQ(peer.wait(5s), 0) << files::read(d->home.path() + "/peer.err").value_or("");
        heard.said = nlohmann::json::parse(files::read(said_path()).value_or(""), nullptr, false);
        heard.samples = SoundServer::recorded(samples_path());
        return heard;
    }

    // D took the tone whole and dropped nothing but extension frames.
    void took_it_all(const Heard& h, const char* where) {
        SCOPED_TRACE(where);
        const nlohmann::json& j = h.said;
        ASSERT_TRUE(j.is_object()) << files::read(said_path()).value_or("");
        std::printf("%s: %s\n", where, j.dump().c_str());
        EXPECT_EQ(j["streams"], 1);
        EXPECT_EQ(j["gaps"], 0) << "no hole after the first packet";
        EXPECT_EQ(j["first_counter"], 0);
        // Every counter of the stream came: each one audio that was taken or an extension frame
        // that was dropped, and nothing else was dropped.
        EXPECT_EQ(j["accepted"].get<long>() + j["extension"].get<long>(), j["highest_counter"].get<long>() + 1);
        EXPECT_GE(j["extension"].get<long>(), long(tone_seconds) - 1) << "an offer about once a second";
        EXPECT_EQ(j["dropped"]["other"], j["extension"]);
        for (const char* kind : {"bad_length", "failed_open", "stale_counter"}) EXPECT_EQ(j["dropped"][kind], 0) << kind;
        EXPECT_EQ(std::size_t(j["frames"].get<long>()) * 2, h.samples.size());
        EXPECT_NEAR(j["frames"].get<double>() / j["seconds"].get<double>(), rate, rate * 0.01);

        const auto& s = h.samples;
        const std::size_t start = testing::onset(s, 2, 0.05f), end = testing::ending(s, 2, 0.05f);
        ASSERT_NE(start, std::string::npos) << "no tone";
        EXPECT_NEAR(double(end - start) / rate, tone_seconds, 0.1) << "the whole tone";
        std::vector<float> body(s.begin() + long(2 * (start + rate / 5)), s.begin() + long(2 * (end - rate / 5)));
        EXPECT_NEAR(testing::frequency(body, 0, 2, rate), 997.0, 997.0 * 0.005);
        EXPECT_NEAR(testing::db(testing::steady_rms(body, 0, 2, rate) / (0.5 / std::sqrt(2.0))), 0.0, 1.0);
        // A capture that dropped sound while the machine stalled is no fault of the link.
        if (!h.stalled) {
            EXPECT_EQ(silent_frames(s, start, end), 0u);
        }
    }

    static inline Shared<Party> party_;
    Party* party = nullptr;
    Computer *sender = nullptr, *r = nullptr, *d = nullptr;
    std::string key;
};

TEST_P(WireFormatReceiver, PlaysInAPartyExactlyAsItDoesAlone) {
    Child receiver = start_receiver(*r);
    const Heard in_party = send_tone({r->host.ip, d->host.ip}, [&] {
        EXPECT_TRUE(eventually([&] { return sender->logged(r->host.ip + ": In sync"); }, 5s)) << sender->log();
        EXPECT_TRUE(eventually([&] {
            return sender->logged(d->host.ip + ": Not in sync · update Quillotone on " + d->host.ip);
        }, 5s)) << sender->log();
    });
    EXPECT_FALSE(sender->logged(d->host.ip + ": In sync")) << sender->log();
    EXPECT_TRUE(r->logged("Playing from " + sender->host.ip)) << r->log();
    took_it_all(in_party, "with our receiver");
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(5s), 0);

    const Heard alone = send_tone({d->host.ip}, [] {});
    took_it_all(alone, "alone");
    // The party costs D nothing: the same pace of frames, and of packets as near as the capture's
    // chunks allow (PulseAudio's vary from run to run, so blocks are not all 160 frames long).
    if (in_party.said.is_object() && alone.said.is_object()) {
        const auto per_second = [](const nlohmann::json& j, const char* what) { return j[what].get<double>() / j["seconds"].get<double>(); };
        EXPECT_NEAR(per_second(in_party.said, "frames"), per_second(alone.said, "frames"), rate * 0.005);
        EXPECT_NEAR(in_party.said["packets_per_second"].get<double>(), alone.said["packets_per_second"].get<double>(),
                    alone.said["packets_per_second"].get<double>() * 0.03);
        EXPECT_NEAR(per_second(in_party.said, "extension"), per_second(alone.said, "extension"), 0.5) << "offers at the same pace";
    }
}

QUILLOTONE_ON_BOTH_SERVERS(WireFormatReceiver);

// The Python receiver itself, fed datagrams sealed by our library one at a time: what each one does
// to its counts and to the samples it writes. The order matters: each line builds on the ones above.
TEST(WireFormatReceiverAlone, TakesRisingAudioAndDropsTheRestByKind) {
    ASSERT_GE(sodium_init(), 0);
    testing::LoneHost d("qdx", "10.86.2.1");
    if (d.net.loopback()) GTEST_SKIP() << "needs a namespace of its own for port 48100";
    testing::TempDir dir;
    const std::string pairing = "00112233445566778899aabbccddeeff", out = dir.path() + "/heard.raw";
    Child peer(d.host.exec({"/usr/bin/python3", PEER_SCRIPT, "receive", pairing, "--seconds", "30", "--out", out}), {},
               dir.path() + "/said.json", dir.path() + "/peer.err");
    ASSERT_TRUE(eventually([&] { return files::read(dir.path() + "/peer.err").value_or("").find("listening") != std::string::npos; }, 5s));

    testing::InNamespace in(d.host);
    auto key = net::key(pairing);
    ASSERT_TRUE(key);
    auto socket = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
    ASSERT_TRUE(socket && socket->set_timeout(400ms) && socket->connect({*IpAddress::parse("10.86.2.1"), 48100}));
    std::array<std::uint8_t, 2048> buf{};

    // The handshake: the acknowledgement opens against the hello it answers, and only that one.
    std::array<std::uint8_t, 20> hello{'Q', 'N', '0', '1'};
    randombytes_buf(hello.data() + 4, 16);
    ASSERT_TRUE(socket->send(hello));
    auto got = socket->receive(buf);
    ASSERT_EQ(got.outcome, UdpSocket::Outcome::datagram);
    ASSERT_EQ(got.size, 56u);
    std::array<std::uint8_t, 56> ack;
    std::memcpy(ack.data(), buf.data(), 56);
    std::array<std::uint8_t, 20> other_hello = hello;
    other_hello[19] ^= 1;
    std::array<std::uint8_t, 56> copy = ack;  // a failed open wipes what it opened in place
    EXPECT_FALSE(net::open(*key, copy, other_hello)) << "bound to the hello it answers";
    auto run_id_bytes = net::open(*key, ack, hello);
    ASSERT_TRUE(run_id_bytes);
    std::array<std::uint8_t, 16> run_id;
    std::memcpy(run_id.data(), run_id_bytes->data(), 16);

    std::array<std::uint8_t, 16> stream, stranger;
    randombytes_buf(stream.data(), 16);
    randombytes_buf(stranger.data(), 16);
    const auto sealed = [&](const std::array<std::uint8_t, 16>& id, std::uint64_t counter, std::vector<std::uint8_t> plain,
                            std::span<const std::uint8_t> associated) {
        std::vector<std::uint8_t> datagram(24 + plain.size() + 16);
        std::memcpy(datagram.data(), id.data(), 16);
        for (int i = 0; i < 8; ++i) datagram[std::size_t(16 + i)] = std::uint8_t(counter >> (8 * i));
        std::memcpy(datagram.data() + 24, plain.data(), plain.size());
        (void)net::seal(*key, datagram, 24 + plain.size(), associated);
        return datagram;
    };
    // 160 frames at `position`, every sample `value`.
    const auto audio = [](std::uint32_t position, float value) {
        std::vector<std::uint8_t> p(4 + 160 * 8);
        for (int i = 0; i < 4; ++i) p[std::size_t(i)] = std::uint8_t(position >> (8 * i));
        for (std::size_t s = 0; s < 320; ++s) std::memcpy(p.data() + 4 + 4 * s, &value, 4);
        return p;
    };
    std::vector<std::uint8_t> offer(32, 0);
    std::memcpy(offer.data(), "QNX1\x01\0\0\0\x03", 9);
    std::array<std::uint8_t, 16> wrong_run = run_id;
    wrong_run[0] ^= 1;
    const std::vector<std::vector<std::uint8_t>> datagrams = {
        sealed(stream, 0, audio(0, 0.25f), run_id),       // taken: the stream's first audio
        sealed(stream, 0, audio(0, 0.9f), run_id),        // stale: the same counter again
        sealed(stream, 2, audio(320, 0.5f), run_id),      // taken: a hole of 160 frames before it
        sealed(stream, 1, audio(160, 0.9f), run_id),      // stale: the hole's audio, too late
        std::vector<std::uint8_t>(30, 7),                 // bad length: no datagram is 30 bytes
        sealed(stream, 3, audio(480, 0.9f), wrong_run),   // fails to open: another run's audio
        sealed(stream, 10, offer, run_id),                // other, an extension frame
        sealed(stream, 11, std::vector<std::uint8_t>(24, 0), run_id),  // other: a control request
        sealed(stream, 6, audio(480, 0.75f), run_id),     // taken: the drops above left the counter at 2
        sealed(stranger, 0, audio(640, 0.9f), run_id),    // other: a second stream while one plays
    };
    for (const auto& datagram : datagrams) ASSERT_TRUE(socket->send(datagram));
    std::this_thread::sleep_for(300ms);
    peer.signal(SIGTERM);
    ASSERT_EQ(peer.wait(5s), 0) << files::read(dir.path() + "/peer.err").value_or("");

    const auto said = nlohmann::json::parse(files::read(dir.path() + "/said.json").value_or(""), nullptr, false);
    ASSERT_TRUE(said.is_object()) << files::read(dir.path() + "/said.json").value_or("");
    EXPECT_EQ(said["hellos"], 1);
    EXPECT_EQ(said["accepted"], 3);
    EXPECT_EQ(said["dropped"], nlohmann::json({{"bad_length", 1}, {"failed_open", 1}, {"stale_counter", 2}, {"other", 3}}));
    EXPECT_EQ(said["extension"], 1);
    EXPECT_EQ(said["gaps"], 1);
    EXPECT_EQ(said["gap_frames"], 160);
    EXPECT_EQ(said["frames"], 640);
    // The samples by position, the hole as zeros.
    const auto s = SoundServer::recorded(out);
    ASSERT_EQ(s.size(), 2u * 640);
    for (auto [frame, value] : {std::pair{0, 0.25f}, {159, 0.25f}, {160, 0.0f}, {319, 0.0f}, {320, 0.5f}, {480, 0.75f}, {639, 0.75f}})
        EXPECT_EQ(s[2 * std::size_t(frame) + 1], value) << "frame " << frame;
}

}  // namespace
}  // namespace quillotone
