// The control server on the null audio backend, answering over real UDP sockets on 127.0.0.1:
// its queue, its age limit, its outputs cache, and every message a reply can carry, checked
// against the run state, the settings files and the engine afterwards.
#include "activity/control_server.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "net/control/reply.hpp"
#include "net/control/request.hpp"
#include "net/control/token.hpp"
#include "net/seal.hpp"
#include "null_backend.hpp"
#include "child.hpp"
#include "process.hpp"

namespace quillotone::activity {

using namespace control;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const platform::Output speakers{"null:speakers", "Null Speakers"};
const platform::Output headphones{"null:headphones", "Null Headphones"};
const platform::Output studio{"null:studio", "Studio"};

std::vector<OutputEntry> entries(const std::vector<platform::Output>& outputs) {
    std::vector<OutputEntry> out;
    for (const auto& o : outputs) out.push_back({token(o.id), o.name});
    return out;
}

// What the sender's Remote would send: built and parsed as on the wire.
RequestBody body(std::optional<std::uint16_t> volume, std::optional<std::string> output = std::nullopt) {
    auto parsed = parse_request(build_request(volume, output));
    EXPECT_TRUE(parsed);
    return parsed.value_or(RequestBody{});
}

// A receiver's control server with the peer that asks it, each on its own socket.
class Receiver {
public:
    Receiver() : run_("", fs::path(home_.path()) / "audio.log") {
        EXPECT_GE(sodium_init(), 0);
        run_.start_engine();
        platform::use_backend(backend_);
        auto socket = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
        auto peer = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
        EXPECT_TRUE(socket && peer);
        peer_.emplace(std::move(*peer));
        EXPECT_TRUE(peer_->set_timeout(5s));
        peer_endpoint_ = *peer_->local_endpoint();
        server_.emplace(run_.clone(), std::move(*socket));
    }
    ~Receiver() {
        server_.reset();
        platform::use_backend(nullptr);
    }

    // Offers a request; returns its number, by which its reply is known.
    int ask(const RequestBody& request, Instant received = now()) {
        const int n = static_cast<int>(asked_.size());
        std::array<std::uint8_t, 32> bytes;
        bytes.fill(static_cast<std::uint8_t>(n + 1));
        net::Nonce nonce{};
        nonce.fill(static_cast<std::uint8_t>(0x80 + n));
        asked_.push_back({CipherKey(std::span<const std::uint8_t, 32>(bytes)), nonce});
        server_->enqueue(peer_endpoint_, asked_.back().key, nonce, request, received);
        return n;
    }

    struct Answer {
        int request = -1;  // which request it answers; -1 for none that opens
        Reply reply;
    };
    // The next datagram at the peer, or nullopt after five seconds without one.
    std::optional<Answer> next() {
        std::vector<std::uint8_t> buffer(65536);
        auto got = peer_->receive(buffer);
        if (got.outcome != UdpSocket::Outcome::datagram) return std::nullopt;
        buffer.resize(got.size);
        for (std::size_t i = 0; i < asked_.size(); ++i) {
            std::vector<std::uint8_t> copy = buffer;  // a failed open clears what it tried
            auto plain = net::open(asked_[i].key, copy, asked_[i].nonce);
            if (!plain) continue;
            auto reply = parse_reply(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
            EXPECT_TRUE(reply) << "request " << i << " answered with a malformed reply";
            return Answer{static_cast<int>(i), reply.value_or(Reply{})};
        }
        return Answer{};
    }
    // The reply to request `n`, which must be the next datagram.
    Reply reply_to(int n) {
        auto a = next();
        EXPECT_TRUE(a) << "no reply to request " << n;
        if (!a) return {};
        EXPECT_EQ(a->request, n);
        return a->reply;
    }

    fs::path home() const { return fs::path(home_.path()); }
    std::string setting(const std::string& name) const { return files::read(home() / name).value_or("<missing>"); }
    float engine_volume() const { return (*run_.engine().lock())->volume(); }

    testing::TempDir home_;
    Run run_;
    std::shared_ptr<platform::NullBackend> backend_ = std::make_shared<platform::NullBackend>();

private:
    struct Asked {
        CipherKey key;
        net::Nonce nonce;
    };
    std::vector<Asked> asked_;
    std::optional<UdpSocket> peer_;
    Endpoint peer_endpoint_;
    std::optional<ControlServer> server_;
};

TEST(ControlServer, EachMessageAndWhatItLeavesBehind) {
    const std::string unknown = token("null:gone");
    struct Case {
        const char* rule;
        std::function<void(Receiver&)> prepare;
        RequestBody request;
        const char* message;
        std::uint16_t volume;  // the run state's, the reply's and (in percent) the engine's afterwards
        std::string output;    // the run state's afterwards
        std::string volume_file;  // the settings files afterwards
        std::string output_file;
        std::vector<platform::Output> listed;
    } cases[] = {
        {"a pure refresh changes nothing", {}, body(std::nullopt), "", 100, "", "<missing>", "<missing>",
         {speakers, headphones}},
        {"a new volume is saved, stored and heard", {}, body(150), "", 150, "", "150", "<missing>",
         {speakers, headphones}},
        {"a listed output is saved and stored", {}, body(std::nullopt, token(headphones.id)), "", 100,
         headphones.id, "<missing>", headphones.id, {speakers, headphones}},
        {"output and volume together", {}, body(0, token(speakers.id)), "", 0, speakers.id, "0", speakers.id,
         {speakers, headphones}},
        {"the empty token follows the system output",
         [](Receiver& r) { *r.run_.output().lock() = headphones.id; }, body(std::nullopt, ""), "", 100, "",
         "<missing>", "", {speakers, headphones}},
        {"the selection already made writes nothing",
         [](Receiver& r) { *r.run_.output().lock() = headphones.id; }, body(std::nullopt, token(headphones.id)),
         "", 100, headphones.id, "<missing>", "<missing>", {speakers, headphones}},
        {"an unknown token changes nothing, the volume neither", {}, body(150, unknown), "Speaker unavailable",
         100, "", "<missing>", "<missing>", {speakers, headphones}},
        {"no outputs at all", [](Receiver& r) { r.backend_->set_outputs({}); },
         body(std::nullopt, token(speakers.id)), "Speaker unavailable", 100, "", "<missing>", "<missing>", {}},
        {"a volume above 200 that got this far", {}, RequestBody{.volume = 201}, "Invalid volume", 100, "",
         "<missing>", "<missing>", {speakers, headphones}},
        {"an unwritable volume setting",
         [](Receiver& r) { fs::create_directory(r.home() / "volume"); }, body(150), "Couldn’t save receiver settings",
         100, "", "<missing>", "<missing>", {speakers, headphones}},
        {"an unwritable output setting leaves the volume unapplied",
         [](Receiver& r) { fs::create_directory(r.home() / "output"); }, body(150, token(speakers.id)),
         "Couldn’t save receiver settings", 100, "", "<missing>", "<missing>", {speakers, headphones}},
        {"a failed listing, the volume still applied", [](Receiver& r) { r.backend_->set_listing_fails(true); },
         body(150), "Couldn’t list speakers", 150, "", "150", "<missing>", {}},
        {"a failed listing, then the token is unknown", [](Receiver& r) { r.backend_->set_listing_fails(true); },
         body(std::nullopt, token(speakers.id)), "Speaker unavailable", 100, "", "<missing>", "<missing>", {}},
        {"playback waiting for its output",
         [](Receiver& r) { r.run_.status("Waiting for output · Output unavailable"); }, body(std::nullopt),
         "Waiting for the selected speaker", 100, "", "<missing>", "<missing>", {speakers, headphones}},
        {"a failure tells more than the waiting",
         [](Receiver& r) { r.run_.status("Waiting for output · Output unavailable"); }, body(std::nullopt, unknown),
         "Speaker unavailable", 100, "", "<missing>", "<missing>", {speakers, headphones}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Receiver r;
        if (c.prepare) c.prepare(r);
        const Reply reply = r.reply_to(r.ask(c.request));
        EXPECT_EQ(reply, (Reply{c.volume, token(c.output), entries(c.listed), c.message}));
        EXPECT_EQ(*r.run_.volume().lock(), c.volume);
        EXPECT_EQ(*r.run_.output().lock(), c.output);
        EXPECT_FLOAT_EQ(r.engine_volume(), c.volume / 100.0f);
        EXPECT_EQ(r.setting("volume"), c.volume_file);
        EXPECT_EQ(r.setting("output"), c.output_file);
    }
}

TEST(ControlServer, ListsOutputsAgainOnlyForATokenItHasNotSeen) {
    Receiver r;
    EXPECT_EQ(r.reply_to(r.ask(body(std::nullopt))).outputs, entries({speakers, headphones}));

    // Within two seconds a refresh and a cached token are served from the list taken first...
    r.backend_->set_outputs({speakers, studio});
    EXPECT_EQ(r.reply_to(r.ask(body(std::nullopt))).outputs, entries({speakers, headphones}));
    Reply cached = r.reply_to(r.ask(body(std::nullopt, token(headphones.id))));
    EXPECT_EQ(cached.outputs, entries({speakers, headphones}));
    EXPECT_EQ(cached.message, "");
    EXPECT_EQ(r.setting("output"), headphones.id);

    // ...while a token the list lacks has it taken again.
    Reply fresh = r.reply_to(r.ask(body(std::nullopt, token(studio.id))));
    EXPECT_EQ(fresh.outputs, entries({speakers, studio}));
    EXPECT_EQ(fresh.output, token(studio.id));
    EXPECT_EQ(fresh.message, "");

    // A listing that fails empties the list; the refresh after it is served from that.
    r.backend_->set_listing_fails(true);
    Reply failed = r.reply_to(r.ask(body(std::nullopt, token("null:new"))));
    EXPECT_EQ(failed.outputs, entries({}));
    EXPECT_EQ(failed.message, "Speaker unavailable");
    r.backend_->set_listing_fails(false);
    Reply after = r.reply_to(r.ask(body(std::nullopt)));
    EXPECT_EQ(after.outputs, entries({}));
    EXPECT_EQ(after.message, "");
    EXPECT_EQ(*r.run_.output().lock(), studio.id);
}

// A sender that asks for change after change (a dragged slider, or a flood) is heard at once, but
// the settings are written a few times a second at the most, refreshes between the changes
// included; what was heard is saved once the requests pause.
TEST(ControlServer, ChangesAreHeardAtOnceAndWrittenAFewTimesASecond) {
    Receiver r;
    const auto start = now();
    std::set<std::string> seen;
    for (std::uint16_t v = 101; v <= 140; ++v) {
        EXPECT_EQ(r.reply_to(r.ask(body(v))).volume, v);
        EXPECT_FLOAT_EQ(r.engine_volume(), v / 100.0f);
        seen.insert(r.setting("volume"));
        r.reply_to(r.ask(body(std::nullopt)));
        seen.insert(r.setting("volume"));
    }
    const double seconds = std::chrono::duration<double>(now() - start).count();
    EXPECT_LE(static_cast<double>(seen.size()), 4 + 4 * seconds + 1) << seconds;
    // A change of speaker among them plays at once too.
    EXPECT_EQ(r.reply_to(r.ask(body(std::nullopt, token(headphones.id)))).output, token(headphones.id));
    EXPECT_EQ(*r.run_.output().lock(), headphones.id);
    EXPECT_TRUE(testing::eventually([&] { return r.setting("volume") == "140" && r.setting("output") == headphones.id; }, 3s))
        << r.setting("volume") << " " << r.setting("output");
}

TEST(ControlServer, AFifthRequestWhileFourWaitIsDropped) {
    Receiver r;
    {
        // The control thread takes the first request, saves its volume, then waits for the engine.
        auto engine = r.run_.engine().lock();
        r.ask(body(150));
        for (int i = 0; i < 500 && r.setting("volume") != "150"; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(r.setting("volume"), "150");
        for (int i = 1; i <= 5; ++i) r.ask(body(std::nullopt));
    }
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(r.reply_to(i).volume, 150);
    // Nothing came for the fifth: the next datagram answers the one after it.
    EXPECT_EQ(r.reply_to(r.ask(body(std::nullopt))).message, "");
}

TEST(ControlServer, RequestsOlderThanASecondAreSkipped) {
    Receiver r;
    r.ask(body(150, token(headphones.id)), now() - 1100ms);
    const int fresh = r.ask(body(std::nullopt), now() - 500ms);
    const Reply reply = r.reply_to(fresh);
    EXPECT_EQ(reply.volume, 100);
    EXPECT_EQ(reply.output, "");
    EXPECT_EQ(r.setting("volume"), "<missing>");
    EXPECT_EQ(r.setting("output"), "<missing>");
}

}  // namespace
}  // namespace quillotone::activity
