// The application without a window on computers of their own (network namespaces, a sound server
// each, PulseAudio or PipeWire): a receiver that starts at sign-in and a sender that finds it, streams to it,
// remembers it and finds it again; and a sender's controller that changes the receiver's speakers
// and volume. Sound is checked on the receiver's sink monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "app/controller.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "net/nearby/identity.hpp"
#include "computer.hpp"
#include "headless.hpp"
#include "net/control/token.hpp"
#include "signal.hpp"
#include "state/settings.hpp"

namespace quillotone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;

constexpr unsigned rate = 48000;

// The three computers of these tests.
struct Lan : ThreeComputers {
    explicit Lan(testing::ServerKind server) : ThreeComputers("qna", "10.79.1", server) {}
};

class NearbyApp : public ::testing::TestWithParam<testing::ServerKind> {
protected:
    static void TearDownTestSuite() { lan_.drop(); }
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        Lan& lan = lan_.on(GetParam());
        if (lan.net.loopback()) GTEST_SKIP() << "needs broadcasts between hosts (network namespaces)";
        lan.reset();
        sender_ = &lan.sender;
        receiver_ = &lan.receiver;
        other_ = &lan.other;
    }
    static inline Shared<Lan> lan_;
    Computer *sender_ = nullptr, *receiver_ = nullptr, *other_ = nullptr;
};

TEST_P(NearbyApp, TheOnlyReceiverIsTakenStreamedToAndRemembered) {
    // A speaker box: receiving, started by its sign-in entry.
    auto receiver = receiving(*receiver_, "receiver", true);
    Headless sender(*sender_, {"send"}, "sender");
    ASSERT_TRUE(sender.out.shows(0, "Sending to ", 10s)) << sender.out.text() << sender.errors();
    for (const auto& line : sender.out.lines()) EXPECT_NE(line.front(), '[') << "no list for a single computer";
    // The sender prints the code of the computer it reached, which is the one that computer shows.
    auto code = receiver_->run({"code"}).out;
    code.erase(code.find_last_not_of('\n') + 1);
    ASSERT_EQ(code.size(), 14u) << code;  // XXXX-XXXX-XXXX
    const auto lines = sender.out.lines();
    const auto sending = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Sending to "); });
    ASSERT_NE(sending + 1, lines.end()) << sender.out.text();
    EXPECT_EQ(*(sending + 1), "Check code of " + sending->substr(11) + ": " + code);
    EXPECT_EQ(files::read(sender_->settings() / "target").value_or("").size(), 64u);
    EXPECT_EQ(files::read(sender_->settings() / "hint").value_or(""), receiver_->host.ip);

    EXPECT_NEAR(tone_level_db(*sender_, *receiver_, 0.5), 0.0, 0.5);
    EXPECT_TRUE(receiver->out.shows("Playing from " + sender_->host.ip)) << receiver->out.text();

    sender.child->signal(SIGTERM);
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    EXPECT_EQ(receiver->child->wait(5s), 0) << receiver->errors();
    EXPECT_EQ(files::read(sender_->settings() / "mode").value_or(""), "stream");  // paired: resumed next time
}

TEST_P(NearbyApp, AReceiverThatGoesAwayIsWaitedForAndFoundAgain) {
    auto receiver = receiving(*receiver_);
    Headless sender(*sender_, {"send"}, "sender");
    ASSERT_TRUE(sender.out.shows(0, "Sending to ", 10s)) << sender.out.text() << sender.errors();

    std::size_t seen = sender.out.lines().size();
    receiver->child->signal(SIGKILL);
    receiver->child->wait(5s);
    ASSERT_TRUE(sender.out.shows(seen, "Receiver disconnected · Retrying", 8s)) << sender.out.text();
    ASSERT_TRUE(sender.out.shows(seen, "Waiting for your computer to come online", 5s)) << sender.out.text();

    seen = sender.out.lines().size();
    receiver = receiving(*receiver_, "receiver-again");
    ASSERT_TRUE(sender.out.shows(seen, "Sending to ", 20s)) << sender.out.text() << sender.errors() << receiver->errors();
    // Once per connection: the code again for the new one.
    ASSERT_TRUE(sender.out.shows(seen, "Check code of ", 1s)) << sender.out.text();
    const auto lines = sender.out.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Check code of "); }), 2)
        << sender.out.text();

    // Stopping while a stream runs ends without waiting out a timeout: about 0.1 s in a normal build, the
    // server put back included; a sanitizer build on PipeWire has taken 1.1 s.
    const auto asked = std::chrono::steady_clock::now();
    sender.child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    const auto took = std::chrono::steady_clock::now() - asked;
    std::printf("send stopped %.2f s after SIGTERM\n", std::chrono::duration<double>(took).count());
    EXPECT_LT(took, 3s);
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(receiver->child->wait(5s), 0);
}

// A send stops at once while other applications play through its capture, and gives each stream
// back to the sink it played on.
TEST_P(NearbyApp, ASendStopsAtOnceWhileApplicationsPlay) {
    auto receiver = receiving(*receiver_);
    Headless sender(*sender_, {"send"}, "sender");
    ASSERT_TRUE(sender.out.shows(0, "Sending to ", 10s)) << sender.out.text() << sender.errors();
    const auto& sound = sender_->sound;
    Child follower = sound.play_silence("follower");
    Child pinned = sound.play_silence("pinned", "headphones");
    const std::vector<std::string> captured{"quillotone_capture"};
    ASSERT_TRUE(eventually([&] { return sound.sinks_playing("follower") == captured &&
                                        sound.sinks_playing("pinned") == captured; }, 5s));

    const auto asked = std::chrono::steady_clock::now();
    sender.child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    const auto took = std::chrono::steady_clock::now() - asked;
    std::printf("send stopped %.2f s after SIGTERM with two streams captured\n",
                std::chrono::duration<double>(took).count());
    // About 0.1 s; the capture's teardown once waited up to 2 s for the streams to move.
    EXPECT_LT(took, 1500ms);
    const std::vector<std::string> speakers{"speakers"}, headphones{"headphones"};
    eventually([&] { return sound.sinks_playing("follower") == speakers && sound.sinks_playing("pinned") == headphones; },
               3s);
    EXPECT_EQ(sound.sinks_playing("follower"), speakers);
    EXPECT_EQ(sound.sinks_playing("pinned"), headphones);
    follower.signal(SIGTERM);
    pinned.signal(SIGTERM);
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(receiver->child->wait(5s), 0) << receiver->errors();
}

TEST_P(NearbyApp, WithoutAPairedComputerSeveralReceiversAreListedOnceAndNothingIsRemembered) {
    auto first = receiving(*receiver_);
    auto second = receiving(*other_);
    Headless sender(*sender_, {"send"}, "sender");
    ASSERT_TRUE(sender.out.shows(0, "Where should sound play?", 10s)) << sender.out.text() << sender.errors();
    // Two passes of discovery and waiting for a pick: the list is printed once.
    std::this_thread::sleep_for(5s);
    std::vector<std::string> lists;
    for (const auto& line : sender.out.lines())
        if (line.starts_with("[")) lists.push_back(line);
    ASSERT_EQ(lists.size(), 1u) << sender.out.text();
    const auto list = nlohmann::json::parse(lists[0]);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["address"], receiver_->host.ip);
    EXPECT_EQ(list[1]["address"], other_->host.ip);
    EXPECT_FALSE(sender.out.shows("Sending to"));

    sender.child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    // A send that never had a paired computer is not resumed.
    EXPECT_EQ(files::read(sender_->settings() / "mode").value_or(""), "off");
    for (auto* r : {first.get(), second.get()}) r->child->signal(SIGTERM);
}

TEST_P(NearbyApp, ASendersControllerChangesTheReceiversSpeakersAndVolume) {
    // Headphones chosen as the PulseAudio backend named them; on PipeWire the program now lists
    // them under its native id and plays there all the same.
    ASSERT_TRUE(settings::write(receiver_->settings(), "output", "pulse:headphones"));
    auto receiver = receiving(*receiver_);
    ASSERT_TRUE(eventually([&] { return receiver_->sound.sinks_playing("Quillotone") ==
                                        std::vector<std::string>{"headphones"}; }, 5s));
    // This process is the sending computer: its audio layer goes to the sender's server.
    ASSERT_TRUE(settings::write(sender_->settings(), "mode", "stream"));
    ASSERT_TRUE(settings::write(sender_->settings(), "target", ""));
    ASSERT_TRUE(settings::write(sender_->settings(), "startup", "off"));
    sender_->sound.select();
    testing::InNamespace in(sender_->host);
    auto opened = app::App::open(sender_->settings(), false);
    ASSERT_TRUE(opened) << opened.error().report();
    app::App& app = **opened;
    ASSERT_TRUE(eventually([&] { return app.snapshot().status.starts_with("Sending to "); }, 10s)) << app.snapshot().status;

    app.apply(app::ToggleRemote{});
    ASSERT_TRUE(eventually([&] { return app.snapshot().remote.loaded; }, 5s));
    auto remote = app.snapshot().remote;
    EXPECT_TRUE(remote.open);
    ASSERT_EQ(remote.outputs.size(), 2u);
    EXPECT_EQ(remote.outputs[1].name, "Headphones R");
    EXPECT_EQ(remote.outputs[1].id, control::token(receiver_->output_id("headphones")));
    EXPECT_EQ(remote.output, remote.outputs[1].id);  // shown as selected
    EXPECT_EQ(remote.volume, 100);

    app.apply(app::SetRemoteOutput{control::token(receiver_->output_id("speakers"))});
    EXPECT_TRUE(eventually([&] { return receiver_->sound.sinks_playing("Quillotone") ==
                                        std::vector<std::string>{"speakers"}; }, 5s));
    EXPECT_TRUE(eventually([&] { return app.snapshot().remote.output == remote.outputs[0].id; }, 5s));
    EXPECT_EQ(files::read(receiver_->settings() / "output").value_or(""), receiver_->output_id("speakers"));
    receiver_->warm();

    app.apply(app::SetRemoteVolume{50});
    ASSERT_TRUE(eventually([&] { return files::read(receiver_->settings() / "volume").value_or("") == "50"; }, 5s));
    EXPECT_TRUE(eventually([&] { return app.snapshot().remote.volume == 50; }, 5s));
    // Half the volume on the receiver's speakers: 6 dB down.
    EXPECT_NEAR(tone_level_db(*sender_, *receiver_, 0.5), -6.02, 0.5);

    opened->reset();  // teardown
    EXPECT_EQ(files::read(sender_->settings() / "mode").value_or(""), "stream");
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(receiver->child->wait(5s), 0) << receiver->out.text() << receiver->errors() << receiver_->log();
}

// Two remembered receivers: the next start takes both as they answer, both play, and the headless
// sender prints each one's state and its check code.
TEST_P(NearbyApp, TheRememberedReceiversBothPlayAndEachOnesStateIsPrinted) {
    auto first = receiving(*receiver_, "receiver");
    auto second = receiving(*other_, "other");
    std::string keys;
    for (const Computer* c : {receiver_, other_}) {
        auto identity = net::nearby::Identity::load(c->settings());
        ASSERT_TRUE(identity) << identity.error().report();
        keys += hex::encode(identity->public_key()) + "\n";
    }
    ASSERT_EQ(sender_->run({"configure", "send"}).exit_code, 0);
    ASSERT_TRUE(settings::write(sender_->settings(), "target", keys.substr(0, 64)));
    ASSERT_TRUE(settings::write(sender_->settings(), "targets", keys));
    Printed out{sender_->home.path() + "/sender.out"};
    const std::string err = sender_->home.path() + "/sender.err";
    std::filesystem::remove(out.path);
    Child sender = sender_->start({"app", "--headless"}, err, out.path);
    const auto errors = [&] { return files::read(err).value_or(""); };

    ASSERT_TRUE(out.shows(0, "Sending to 2 computers", 15s)) << out.text() << errors();
    for (const auto& line : out.lines()) EXPECT_NE(line.front(), '[') << "no list: both were remembered";
    // A line per receiver once it plays on the schedule, and each one's code, the one it shows.
    ASSERT_TRUE(testing::eventually([&] {
        const auto lines = out.lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with(": In sync"); }) >= 2;
    }, 15s)) << out.text();
    for (const Computer* c : {receiver_, other_}) {
        auto code = c->run({"code"}).out;
        code.erase(code.find_last_not_of('\n') + 1);
        const auto lines = out.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
                      return l.starts_with("Check code of ") && l.ends_with(": " + code);
                  }), 1) << code << "\n" << out.text();
    }

    EXPECT_NEAR(tone_level_db(*sender_, *receiver_, 0.5), 0.0, 0.5);
    EXPECT_NEAR(tone_level_db(*sender_, *other_, 0.5), 0.0, 0.5);
    EXPECT_EQ(files::read(sender_->settings() / "targets").value_or(""), keys) << "the choice stays remembered";

    sender.signal(SIGTERM);
    EXPECT_EQ(sender.wait(5s), 0) << errors();
    for (auto* r : {first.get(), second.get()}) {
        r->child->signal(SIGTERM);
        EXPECT_EQ(r->child->wait(5s), 0) << r->errors();
    }
}

QUILLOTONE_ON_BOTH_SERVERS(NearbyApp);

}  // namespace
}  // namespace quillotone
