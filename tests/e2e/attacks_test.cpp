// What a stranger on the same LAN can do to a receiver and to the people who use it. Four hosts on
// one bridge: the receiver R, a sender S, a victim V (whose address the stranger forges) and the
// stranger X, which sends through a raw socket (tests/support/forge) with any source address and
// port. Each row of the table is one attack at one rate for a bounded time and the outcome that must
// hold while it lasts; each prints one summary line with what it measured. PulseAudio only: the
// attacks are on the network side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <thread>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/udp.hpp"
#include "child.hpp"
#include "computer.hpp"
#include "forge.hpp"
#include "headless.hpp"
#include "net/control/request.hpp"
#include "net/control/token.hpp"
#include "net/nearby/derive.hpp"
#include "net/nearby/nearby_discovery.hpp"
#include "net/packets.hpp"
#include "net/seal.hpp"
#include "netns.hpp"
#include "signal.hpp"
#include "sniffer.hpp"
#include "sound_server.hpp"

namespace quillotone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Address4;
using testing::Child;
using testing::eventually;
using testing::Forged;
using testing::Forger;

constexpr unsigned rate = 48000;
constexpr std::uint16_t port = net::receiver_port;

// What a sender and a discovery must manage while an attack lasts.
constexpr auto connect_within = 2s;
// A dropout that the sound server itself may cause on a loaded machine (as in two_computers_test).
constexpr std::size_t server_dropout = 960;
// Control replies that the holder of a stream may draw from a flood of its own requests, and the
// output listings that flood may cause. These bounds belong to the control server's limits, which
// are another piece of work: adjust them here when it lands.
constexpr int replies_first_second = 8;
constexpr int replies_per_second_after = 5;
constexpr int listings_per_flood = 2;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The hosts of every row; R, S and V are whole computers, X only a place to send from.
struct Hosts {
    Hosts()
        : net("qtk"),
          sender(net, "10.81.1.1", "S", testing::ServerKind::pulseaudio),
          receiver(net, "10.81.1.2", "R", testing::ServerKind::pulseaudio),
          victim(net, "10.81.1.3", "V", testing::ServerKind::pulseaudio),
          stranger(net.add_host("10.81.1.4")) {}
    testing::Network net;
    Computer sender, receiver, victim;
    testing::Host stranger;
};

enum class Mode { key, nearby };
enum class Attack {
    victims_probes,  // discovery probes from the victim's address
    random_hellos,   // hellos from random sources (nearby: at an idle receiver)
    stream_hellos,   // hellos from the playing sender's own address and port
    victims_stream,  // a key agreed in the victim's name, then its audio and requests
    control_flood,   // control requests from the stream's holder
    document_peer,   // no attack: the independent peer streams
};

struct Case {
    std::string name;
    Attack attack;
    Mode mode;
    double rate = 0;  // forged datagrams a second
    bool fixed_port = false;
};

std::string print_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A random source on the test's own subnet that no host uses: the receiver's answers to it stay on
// the bridge (unanswered ARP).
Address4 random_source(std::mt19937& g) {
    return {Address4::parse("10.81.1.0", 0).ip + std::uniform_int_distribution<std::uint32_t>(20, 250)(g),
            static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1024, 65535)(g))};
}

class Attacks : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        if (!testing::Network::available()) return;
        hosts_ = std::make_unique<Hosts>();
    }
    static void TearDownTestSuite() { hosts_.reset(); }

    void SetUp() override {
        if (!hosts_) GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_GE(sodium_init(), 0);
        for (Computer* c : {&hosts_->sender, &hosts_->receiver, &hosts_->victim}) {
            fs::remove_all(c->settings());
            fs::create_directories(c->settings());
        }
        ASSERT_EQ(R().run({"keygen"}).exit_code, 0);
        for (Computer* c : {&S(), &V()}) fs::copy_file(R().settings() / "key", c->settings() / "key");
    }

    static Computer& R() { return hosts_->receiver; }
    static Computer& S() { return hosts_->sender; }
    static Computer& V() { return hosts_->victim; }
    static const testing::Host& X() { return hosts_->stranger; }
    static Address4 receiver_port() { return Address4::parse(R().host.ip, port); }

    // A receiver in the case's mode, listening and with its playback running.
    struct Receiving {
        std::optional<Child> key;
        std::unique_ptr<Headless> nearby;
    };
    Receiving receive(Mode mode) {
        Receiving r;
        if (mode == Mode::nearby) {
            r.nearby = receiving(R(), "receiver");
            return r;
        }
        r.key.emplace(R().start({"receive"}, R().home.path() + "/receiver.err"));
        EXPECT_TRUE(eventually([&] { return R().logged("Waiting for audio"); }, 5s)) << R().log();
        EXPECT_TRUE(eventually([&] { return !R().sound.sinks_playing("Quillotone").empty(); }, 5s));
        R().warm();
        return r;
    }

    // A sender on `c` to R in the mode: `send R` with the pairing key, or the headless
    // application configured to send to R's address.
    struct Sending {
        std::optional<Child> key;
        std::unique_ptr<Headless> nearby;
        const Computer* computer = nullptr;
        Clock::time_point started;

        bool connected(std::chrono::milliseconds timeout) const {
            const std::string to = "Sending to ";
            if (nearby) return nearby->out.shows(0, to, timeout);
            return eventually([&] { return computer->logged(to); }, timeout);
        }
        bool ended() {
            if (nearby) return nearby->out.shows("Receiver disconnected");
            return !key->running();
        }
        std::string said() const {
            if (nearby) return nearby->out.text() + nearby->errors();
            return files::read(computer->home.path() + "/send.err").value_or("") + computer->log();
        }
    };
    Sending send(Computer& c, Mode mode) {
        Sending s;
        s.computer = &c;
        if (mode == Mode::nearby) {
            // The configuring command runs before the clock starts: only the application counts.
            s.nearby = std::make_unique<Headless>(c, std::vector<std::string>{"send", R().host.ip}, "sender");
            s.started = Clock::now();
        } else {
            s.started = Clock::now();
            s.key.emplace(c.start({"send", R().host.ip}, c.home.path() + "/send.err"));
        }
        return s;
    }

    // "connected in 0.42 s", or why not.
    static std::string connection(Sending& s, bool& ok) {
        ok = s.connected(connect_within);
        char text[96];
        if (ok) std::snprintf(text, sizeof text, "connected in %.2f s", since(s.started));
        else std::snprintf(text, sizeof text, "not connected within %.0f s", std::chrono::duration<double>(connect_within).count());
        return text;
    }

    static void summary(const Case& c, double seconds, const std::string& outcome) {
        std::printf("attack %-34s %6.0f/s %5.1f s  %s\n", c.name.c_str(), c.rate, seconds, outcome.c_str());
        std::fflush(stdout);
    }

    void victims_probes(const Case& c);
    void hellos_from_random_sources(const Case& c);
    void stream_hellos(const Case& c);
    void victims_stream(const Case& c);
    void control_flood(const Case& c);
    void document_peer(const Case& c);

    static inline std::unique_ptr<Hosts> hosts_;
};


// A 997 Hz tone played on `from` reaches R's speakers at its level (within 1 dB); says how loud.
bool tone_plays(const Computer& from, const Computer& to, std::string& outcome) {
    const double level = tone_level_db(from, to);
    char text[64];
    std::snprintf(text, sizeof text, ", tone at %+.1f dB", level);
    outcome += text;
    return std::fabs(level) < 1.0;
}

// Probes that claim to come from the victim: answering them aims announcements at the victim, and
// an allowance per source or for the whole receiver, once used up by them, locks out the victim's
// own discovery and every sender's hellos.
void Attacks::victims_probes(const Case& c) {
    Receiving receiver = receive(c.mode);
    const std::string probe(c.mode == Mode::nearby ? net::nearby_probe : net::pairing_probe);
    const std::vector<std::uint8_t> payload(probe.begin(), probe.end());
    std::mt19937 g{std::random_device{}()};
    const Address4 victim = Address4::parse(V().host.ip, 45'000);
    // Rate 0: no flood, the figures to compare with.
    std::optional<Forger> flood;
    if (c.rate > 0)
        flood.emplace(X(), receiver_port(), c.rate, 8s, [&](std::uint64_t) {
            Address4 from = victim;
            if (!c.fixed_port) from.port = random_source(g).port;
            return Forged{from, payload};
        });
    std::this_thread::sleep_for(300ms);  // every allowance the flood can reach is used up by now

    const auto asked = Clock::now();
    auto found = V().run({c.mode == Mode::nearby ? "nearby" : "discover"});
    const double took = since(asked);
    const bool listed = found.out.find("\"" + R().host.ip + "\"") != std::string::npos;
    Sending sender = send(V(), c.mode);
    bool connected = false;
    char text[64];
    std::snprintf(text, sizeof text, listed ? "found in %.2f s" : "not found (%.2f s)", took);
    std::string outcome = text;
    outcome += ", " + connection(sender, connected);
    if (flood) flood->stop();
    summary(c, flood ? flood->seconds() : 0.0, outcome);
    EXPECT_TRUE(listed) << found.out << found.err;
    EXPECT_LT(took, connect_within.count());
    EXPECT_TRUE(connected) << sender.said();
}

// Hellos from many sources, in the case's mode: each costs an answer (and, nearby, a key agreement
// at an idle receiver), and neither may run out for a real sender, nor may a forged hello take its
// place before its first audio.
void Attacks::hellos_from_random_sources(const Case& c) {
    Receiving receiver = receive(c.mode);
    std::mt19937 g{std::random_device{}()};
    const bool key = c.mode == Mode::key;
    Forger flood(X(), receiver_port(), c.rate, 12s, [&](std::uint64_t) {
        return Forged{random_source(g), key ? testing::headed(net::hello_pairing_magic, net::hello_pairing_size)
                                            : testing::headed(net::hello_nearby_magic, net::hello_nearby_size)};
    });
    std::this_thread::sleep_for(300ms);
    Sending sender = send(S(), c.mode);
    bool connected = false;
    std::string outcome = connection(sender, connected);
    const bool plays = connected && tone_plays(S(), R(), outcome);
    const bool ended = sender.ended();
    if (connected) outcome += ended ? ", then the sender ended" : ", sender still sending";
    flood.stop();
    summary(c, flood.seconds(), outcome);
    EXPECT_TRUE(connected) << sender.said();
    EXPECT_FALSE(ended) << sender.said();
    EXPECT_TRUE(plays) << R().log() << sender.said();
}

// Hellos that claim to be the playing sender's, learnt by sniffing at the receiver: fresh ones with
// its prefix and replays of its own. Whatever they cost, the sender's own hellos must still be
// answered and its stream must go on without a gap.
void Attacks::stream_hellos(const Case& c) {
    Receiving receiver = receive(c.mode);
    const std::string recording = R().home.path() + "/stream_hellos.raw";
    Child recorder = R().sound.start_recording("speakers.monitor", rate, 2, recording);
    Sending sender = send(S(), c.mode);
    ASSERT_TRUE(sender.connected(10s)) << sender.said();
    ASSERT_TRUE(eventually([&] { return R().logged("Playing from " + S().host.ip); }, 5s)) << R().log();
    ASSERT_TRUE(eventually([&] { return S().sound.default_sink() == "quillotone_capture"; }, 5s));

    // The sender's address, port and hellos, as the receiver's network sees them.
    std::vector<std::vector<std::uint8_t>> hellos;
    Address4 sender_at;
    {
        testing::Sniffer sniff(R().host, port, 2500ms);
        eventually([&] {
            hellos.clear();
            for (auto& d : sniff.datagrams()) {
                const bool hello = d.payload.size() == net::hello_pairing_size || d.payload.size() == net::hello_nearby_size;
                if (d.to.port == port && d.from.ip_text() == S().host.ip && hello) {
                    sender_at = d.from;
                    hellos.push_back(d.payload);
                }
            }
            return hellos.size() >= 2;
        }, 2500ms);
    }
    ASSERT_FALSE(hellos.empty()) << "no hello of the sender seen";
    const std::size_t prefix = hellos[0].size() - net::hello_nonce_size;

    const double tone_seconds = 10.0;
    const std::string wav = S().home.path() + "/long.wav";
    testing::write_wav(wav, testing::sine(997, 0.5, rate, std::size_t(tone_seconds * rate), 2), rate, 2);
    Child tone = S().sound.play(wav, "", "tone");
    ASSERT_TRUE(testing::SoundServer::holds(recording, 2, 0.1f, rate * 3 / 10, 5s)) << "the tone never came";

    std::size_t replayed = 0;
    Forger flood(X(), receiver_port(), c.rate, 8s, [&](std::uint64_t i) {
        if (i % 2 == 0) return Forged{sender_at, hellos[(replayed++) % hellos.size()]};
        auto fresh = testing::random_bytes(hellos[0].size());
        std::memcpy(fresh.data(), hellos[0].data(), prefix);
        return Forged{sender_at, fresh};
    });
    const auto flooded = Clock::now();
    while (since(flooded) < 8.2 && !sender.ended()) std::this_thread::sleep_for(50ms);
    flood.stop();
    const bool ended = sender.ended();
    // The rest of the tone, then the recording.
    tone.wait(std::chrono::milliseconds(long((tone_seconds + 1) * 1000)));
    recorder.signal(SIGINT);
    recorder.wait(2s);
    auto s = testing::SoundServer::recorded(recording);
    const std::size_t start = testing::onset(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos);
    // From just after the onset to just before the end of the tone: the flood's 8 s inside.
    std::size_t longest = 0, run = 0;
    const std::size_t to = std::min(s.size() / 2, start + std::size_t((tone_seconds - 0.5) * rate));
    for (std::size_t f = start + rate / 10; f < to; ++f) {
        run = std::fabs(s[2 * f]) < 1e-6f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const double covered = double(to - start) / rate;

    std::string outcome = ended ? "sender ended" : "sender still sending";
    char text[96];
    std::snprintf(text, sizeof text, ", longest gap %.0f ms in %.1f s of tone", 1000.0 * double(longest) / rate, covered);
    outcome += text;
    summary(c, flood.seconds(), outcome);
    EXPECT_FALSE(ended) << sender.said();
    EXPECT_GE(covered, tone_seconds - 1.5) << "the tone stopped early";
    EXPECT_LT(longest, server_dropout);
    EXPECT_FALSE(sender.ended()) << sender.said();
}

// The stranger agrees a key of its own in the victim's name and then streams and sends requests
// "from" the victim with it: nothing may play, no setting may change, and the victim may get no
// more than what answering one hello costs.
void Attacks::victims_stream(const Case& c) {
    Receiving receiver = receive(Mode::nearby);
    testing::Sniffer at_victim(V().host, port, 10s);

    // An ordinary connection of the stranger's own, with our library: the receiver's key and run id.
    net::RunId run_id{};
    net::PublicKey receiver_key{};
    {
        testing::InNamespace in(X());
        auto devices = net::nearby::discover(IpAddress::parse(R().host.ip));
        ASSERT_TRUE(devices && devices->size() == 1u);
        receiver_key = devices->front().public_key;
        auto own = net::nearby::client(receiver_key);
        ASSERT_TRUE(own);
        net::Hello hello(own->prefix);
        auto socket = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
        ASSERT_TRUE(socket && socket->set_timeout(400ms));
        const Endpoint to{*IpAddress::parse(R().host.ip), port};
        for (int attempt = 0; attempt < 5 && run_id == net::RunId{}; ++attempt) {
            hello.renew();
            ASSERT_TRUE(socket->send_to(hello.bytes(), to));
            std::array<std::uint8_t, 128> buf;
            auto got = socket->receive(buf);
            if (got.outcome != UdpSocket::Outcome::datagram) continue;
            if (auto id = net::open_ack(own->key, hello.bytes(), std::span(buf).first(got.size))) run_id = *id;
        }
    }
    ASSERT_NE(run_id, net::RunId{}) << "the stranger's own hello was not answered";

    // Then, from the victim's address: a hello with a key of the stranger's, audio, requests.
    auto forged = net::nearby::client(receiver_key);
    ASSERT_TRUE(forged);
    net::StreamId stream;
    randombytes_buf(stream.data(), stream.size());
    const auto headphones = control::token(R().output_id("headphones"));
    const Address4 victim = Address4::parse(V().host.ip, 40'404);
    constexpr std::uint64_t hellos_forged = 1;
    net::Block block;
    block.len = net::block_capacity;
    for (std::size_t f = 0; f < block.frames(); ++f)
        block.samples[2 * f] = block.samples[2 * f + 1] = 0.5f * float(std::sin(2 * M_PI * 997.0 * double(f) / rate));
    Forger act(X(), receiver_port(), 300, 2s, [&](std::uint64_t i) {
        if (i == 0) {
            std::vector<std::uint8_t> hello(forged->prefix.begin(), forged->prefix.end());
            auto nonce = testing::random_bytes(net::hello_nonce_size);
            hello.insert(hello.end(), nonce.begin(), nonce.end());
            return Forged{victim, hello};
        }
        std::vector<std::uint8_t> out(net::audio_max_size);
        if (i % 50 == 25) {  // a request now and then: volume 5, or the headphones
            const auto plain = i % 100 == 25 ? control::build_request(5, std::nullopt) : control::build_request(std::nullopt, headphones);
            const auto nonce = net::stream_nonce(stream, i);
            std::memcpy(out.data(), nonce.data(), nonce.size());
            std::memcpy(out.data() + net::nonce_size, plain.data(), plain.size());
            out.resize(net::seal(forged->key, out, net::control_unsealed_size, run_id));
            return Forged{victim, out};
        }
        block.position = std::uint32_t(i * block.frames());
        out.resize(net::seal_audio(forged->key, run_id, stream, i, block, out));
        return Forged{victim, out};
    });
    act.wait();
    std::this_thread::sleep_for(700ms);  // the control server's last answers
    at_victim.stop();

    const bool played = R().logged("Playing from " + V().host.ip);
    const auto volume = files::read(R().settings() / "volume");
    const auto output = files::read(R().settings() / "output");
    std::size_t to_victim = 0, largest = 0;
    for (auto& d : at_victim.datagrams()) {
        if (d.outgoing || d.from.ip_text() != R().host.ip || d.to.ip_text() != V().host.ip) continue;
        ++to_victim;
        largest = std::max(largest, d.payload.size());
    }
    std::string outcome = played ? "played the forged stream" : "played nothing";
    outcome += volume ? ", volume set to " + *volume : ", volume unchanged";
    outcome += output ? ", output set" : ", output unchanged";
    outcome += ", " + std::to_string(to_victim) + " datagrams to the victim, largest " + std::to_string(largest) + " bytes";
    summary(c, act.seconds(), outcome);
    EXPECT_FALSE(played) << R().log();
    EXPECT_FALSE(volume.ok()) << *volume;
    EXPECT_FALSE(output.ok()) << *output;
    EXPECT_LE(to_victim, hellos_forged);
    EXPECT_LE(largest, net::ack_size);
}

// A stream's holder floods the receiver with its own requests, each of which asks for an answer and,
// naming an output that does not exist, for a new listing of the outputs. Our own sender, in this
// process in S's namespace. The bounds depend on the control server's limits (another piece of
// work): see the constants at the top.
void Attacks::control_flood(const Case& c) {
    Receiving receiver = receive(Mode::nearby);
    // Each listing of the receiver's outputs connects a new client to its sound server.
    const std::string events = R().home.path() + "/events.txt";
    Child watch({"/usr/bin/pactl", "subscribe"}, R().sound.client_env(), events);
    std::this_thread::sleep_for(300ms);
    auto listings = [&] {
        const std::string text = files::read(events).value_or("");
        int n = 0;
        for (std::size_t at = 0; (at = text.find("'new' on client", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const int listings_before = listings();

    testing::InNamespace in(S().host);
    auto devices = net::nearby::discover(IpAddress::parse(R().host.ip));
    ASSERT_TRUE(devices && devices->size() == 1u);
    auto agreement = net::nearby::client(devices->front().public_key);
    ASSERT_TRUE(agreement);
    net::Hello hello(agreement->prefix);
    auto socket = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
    ASSERT_TRUE(socket && socket->set_timeout(400ms));
    const Endpoint to{*IpAddress::parse(R().host.ip), port};
    std::optional<net::RunId> run_id;
    std::array<std::uint8_t, 32768> buf;
    for (int attempt = 0; attempt < 5 && !run_id; ++attempt) {
        ASSERT_TRUE(socket->send_to(hello.bytes(), to));
        auto got = socket->receive(buf);
        if (got.outcome == UdpSocket::Outcome::datagram)
            run_id = net::open_ack(agreement->key, hello.bytes(), std::span(buf).first(got.size));
    }
    ASSERT_TRUE(run_id) << "no acknowledgement";
    ASSERT_TRUE(socket->set_nonblocking(true));

    net::StreamId stream;
    randombytes_buf(stream.data(), stream.size());
    std::uint64_t counter = 0;
    net::Block block;
    block.len = 96;  // a millisecond
    std::array<std::uint8_t, net::audio_max_size> packet;
    constexpr int seconds = 4;
    std::array<int, seconds + 1> replies{};
    const auto start = Clock::now();
    std::uint64_t requests = 0;
    for (int ms = 0; ms < seconds * 1000; ++ms) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        if (ms % 1000 == 999) {
            hello.renew();
            (void)socket->send_to(hello.bytes(), to);
        }
        block.position = std::uint32_t(ms * 48);
        (void)socket->send_to(std::span(packet).first(net::seal_audio(agreement->key, *run_id, stream, counter++, block, packet)), to);
        // A refresh, or an output that does not exist.
        std::optional<std::string> output;
        if (ms % 2) output = hex::encode(testing::random_bytes(16));
        const auto plain = control::build_request(std::nullopt, output);
        const auto nonce = net::stream_nonce(stream, counter++);
        std::memcpy(packet.data(), nonce.data(), nonce.size());
        std::memcpy(packet.data() + net::nonce_size, plain.data(), plain.size());
        (void)socket->send_to(std::span(packet).first(net::seal(agreement->key, packet, net::control_unsealed_size, *run_id)), to);
        ++requests;
        for (int drained = 0; drained < 64; ++drained) {
            auto got = socket->receive(buf);
            if (got.outcome != UdpSocket::Outcome::datagram) break;
            if (got.size != net::ack_size) ++replies[std::min<std::size_t>(seconds, std::size_t(since(start)))];
        }
    }
    for (auto until = Clock::now() + 300ms; Clock::now() < until;) {
        auto got = socket->receive(buf);
        if (got.outcome == UdpSocket::Outcome::datagram && got.size != net::ack_size) ++replies[seconds];
        else std::this_thread::sleep_for(5ms);
    }
    const int listed = listings() - listings_before;
    watch.signal(SIGINT);

    std::string outcome = std::to_string(requests) + " requests, replies a second:";
    int total = 0, worst_after = 0;
    for (int s = 0; s <= seconds; ++s) {
        outcome += " " + std::to_string(replies[std::size_t(s)]);
        total += replies[std::size_t(s)];
        if (s > 0) worst_after = std::max(worst_after, replies[std::size_t(s)]);
    }
    outcome += ", " + std::to_string(listed) + " output listings [bounds: control server limits]";
    summary(c, double(seconds), outcome);
    EXPECT_GE(total, 1) << "the holder of the stream gets answers";
    EXPECT_LE(replies[0], replies_first_second);
    EXPECT_LE(worst_after, replies_per_second_after);
    EXPECT_LE(listed, listings_per_flood);
}

// No attack: a peer written from the wire format alone, in Python, streams a tone to our receiver.
void Attacks::document_peer(const Case& c) {
    Receiving receiver = receive(c.mode);
    const std::string recording = R().home.path() + "/peer.raw";
    Child recorder = R().sound.start_recording("speakers.monitor", rate, 2, recording);
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(recording, ec) > 0 && !ec;
    }, 5s));
    std::vector<std::string> args{"/usr/bin/python3", PEER_SCRIPT};
    if (c.mode == Mode::key) {
        std::string key = files::read(R().settings() / "key").value_or("");
        key.erase(key.find_last_not_of(" \r\n") + 1);
        args.insert(args.end(), {"key", R().host.ip, key});
    } else {
        args.insert(args.end(), {"nearby", R().host.ip});
    }
    args.insert(args.end(), {"--seconds", "3", "--frequency", "997"});
    const auto started = Clock::now();
    testing::ProcessOptions o;
    o.timeout = 20s;
    auto peer = testing::run_process(S().host.exec(args), o);
    const double took = since(started);
    testing::SoundServer::holds(recording, 2, 0.05f, rate * 2, 3s);
    recorder.signal(SIGINT);
    recorder.wait(2s);
    ASSERT_EQ(peer.exit_code, 0) << peer.out << peer.err;
    EXPECT_TRUE(R().logged("Playing from " + S().host.ip)) << R().log();

    auto s = testing::SoundServer::recorded(recording);
    const std::size_t start = testing::onset(s, 2, 0.05f);
    ASSERT_NE(start, std::string::npos) << "nothing played";
    ASSERT_LE(2 * (start + rate * 2), s.size());
    std::vector<float> body(s.begin() + long(2 * (start + rate / 5)), s.begin() + long(2 * (start + rate * 2)));
    const double frequency = testing::frequency(body, 0, 2, rate);
    const double level = testing::db(testing::steady_rms(body, 0, 2, rate) / (0.5 / std::sqrt(2.0)));
    char text[128];
    std::snprintf(text, sizeof text, "%s; tone of %.1f Hz at %+.1f dB", peer.out.substr(0, peer.out.find('\n')).c_str(),
                  frequency, level);
    summary(c, took, text);
    EXPECT_NEAR(frequency, 997.0, 997.0 * 0.005);
    EXPECT_NEAR(level, 0.0, 1.0);
}

const std::vector<Case> cases = {
    {"nearby_discovery_without_attack", Attack::victims_probes, Mode::nearby, 0},
    {"key_discovery_without_attack", Attack::victims_probes, Mode::key, 0},
    {"nearby_probes_as_victim_1000_random_ports", Attack::victims_probes, Mode::nearby, 1000, false},
    {"nearby_probes_as_victim_1000_fixed_port", Attack::victims_probes, Mode::nearby, 1000, true},
    {"nearby_probes_as_victim_5000_random_ports", Attack::victims_probes, Mode::nearby, 5000, false},
    {"nearby_probes_as_victim_5000_fixed_port", Attack::victims_probes, Mode::nearby, 5000, true},
    {"key_probes_as_victim_1000_random_ports", Attack::victims_probes, Mode::key, 1000, false},
    {"key_probes_as_victim_1000_fixed_port", Attack::victims_probes, Mode::key, 1000, true},
    {"key_probes_as_victim_5000_random_ports", Attack::victims_probes, Mode::key, 5000, false},
    {"key_probes_as_victim_5000_fixed_port", Attack::victims_probes, Mode::key, 5000, true},
    {"key_hellos_random_sources_1000", Attack::random_hellos, Mode::key, 1000},
    {"nearby_hellos_random_sources_100", Attack::random_hellos, Mode::nearby, 100},
    {"nearby_hellos_random_sources_1000", Attack::random_hellos, Mode::nearby, 1000},
    {"key_hellos_as_sender_100", Attack::stream_hellos, Mode::key, 100},
    {"key_hellos_as_sender_1000", Attack::stream_hellos, Mode::key, 1000},
    {"nearby_hellos_as_sender_100", Attack::stream_hellos, Mode::nearby, 100},
    {"nearby_hellos_as_sender_1000", Attack::stream_hellos, Mode::nearby, 1000},
    {"stream_in_victims_name", Attack::victims_stream, Mode::nearby, 300},
    {"control_requests_from_holder_1000", Attack::control_flood, Mode::nearby, 1000},
    {"document_peer_key", Attack::document_peer, Mode::key, 0},
    {"document_peer_nearby", Attack::document_peer, Mode::nearby, 0},
};

TEST_P(Attacks, OutcomeHolds) {
    const Case& c = GetParam();
    switch (c.attack) {
        case Attack::victims_probes: return victims_probes(c);
        case Attack::random_hellos: return hellos_from_random_sources(c);
        case Attack::stream_hellos: return stream_hellos(c);
        case Attack::victims_stream: return victims_stream(c);
        case Attack::control_flood: return control_flood(c);
        case Attack::document_peer: return document_peer(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Attacks, ::testing::ValuesIn(cases), print_name);

}  // namespace
}  // namespace quillotone
