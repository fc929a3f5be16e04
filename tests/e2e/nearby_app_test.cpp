// The application without a window on computers of their own (network namespaces, a PulseAudio
// server each): a receiver that starts at sign-in and a sender that finds it, streams to it,
// remembers it and finds it again; and a sender's controller that changes the receiver's speakers
// and volume. Sound is checked on the receiver's sink monitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "app/controller.hpp"
#include "base/files.hpp"
#include "computer.hpp"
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

// The command line that the sign-in entry of `c` runs, for a shell: the entry's Exec value with the
// entry format's string escapes undone (what a session manager does before it splits the words).
std::string sign_in_command(const Computer& c) {
    const auto entry = files::read(fs::path(c.home.path()) / ".config/autostart/app.quillotone.desktop").value_or("");
    std::string exec = entry.substr(entry.find("Exec=") + 5);
    exec.erase(exec.find('\n'));
    std::string plain;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if ((exec[i] == '\\' || exec[i] == '%') && i + 1 < exec.size() && exec[i + 1] == exec[i]) ++i;
        plain += exec[i];
    }
    return plain;
}

// A headless application on one computer, its standard output kept in a file; started as the
// sign-in entry starts it when `at_sign_in`.
struct Headless {
    Headless(const Computer& c, const std::string& role, const std::string& name, bool at_sign_in = false)
        : computer(c) {
        out = c.home.path() + "/" + name + ".out";
        err = c.home.path() + "/" + name + ".err";
        fs::remove(out);
        fs::remove(err);
        EXPECT_EQ(c.run({"configure", role}).exit_code, 0);
        if (at_sign_in)
            child.emplace(c.host.exec({"/bin/sh", "-c", "exec " + sign_in_command(c)}), c.env(), out, err);
        else
            child.emplace(c.start({"app", "--headless"}, err, out));
    }
    std::string output() const { return files::read(out).value_or(""); }
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream in(output());
        for (std::string l; std::getline(in, l);) all.push_back(l);
        return all;
    }
    bool printed(const std::string& text) const { return output().find(text) != std::string::npos; }
    // Waits for `text` in a line printed after the first `after` lines.
    bool printed_after(std::size_t after, const std::string& text, std::chrono::milliseconds timeout) const {
        return eventually([&] {
            auto l = lines();
            for (std::size_t i = after; i < l.size(); ++i)
                if (l[i].find(text) != std::string::npos) return true;
            return false;
        }, timeout);
    }
    std::string errors() const { return files::read(err).value_or(""); }

    const Computer& computer;
    std::string out, err;
    std::optional<Child> child;
};

class NearbyApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lan_ = new ThreeComputers("qna", "10.79.1");
        sender_ = &lan_->sender;
        receiver_ = &lan_->receiver;
        other_ = &lan_->other;
    }
    static void TearDownTestSuite() { delete lan_; }
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        if (lan_->net.loopback()) GTEST_SKIP() << "needs broadcasts between hosts (network namespaces)";
        lan_->reset();
    }
    // A receiver whose stream plays on its speakers.
    static std::unique_ptr<Headless> receiving(Computer& c, const std::string& name = "receiver",
                                               bool at_sign_in = false) {
        auto r = std::make_unique<Headless>(c, "receive", name, at_sign_in);
        EXPECT_TRUE(r->printed_after(0, "Waiting for audio", 5s)) << r->output() << r->errors();
        EXPECT_TRUE(eventually([&] { return !c.sound.sinks_playing("Quillotone").empty(); }, 5s));
        // An idle null sink renders a first long block; restart it at our stream's pace.
        c.sound.pactl({"suspend-sink", "speakers", "1"});
        c.sound.pactl({"suspend-sink", "speakers", "0"});
        return r;
    }

    static ThreeComputers* lan_;
    static Computer *sender_, *receiver_, *other_;
};
ThreeComputers* NearbyApp::lan_ = nullptr;
Computer* NearbyApp::sender_ = nullptr;
Computer* NearbyApp::receiver_ = nullptr;
Computer* NearbyApp::other_ = nullptr;

TEST_F(NearbyApp, TheOnlyReceiverIsTakenStreamedToAndRemembered) {
    // A speaker box: receiving, started by its sign-in entry.
    auto receiver = receiving(*receiver_, "receiver", true);
    Headless sender(*sender_, "send", "sender");
    ASSERT_TRUE(sender.printed_after(0, "Sending to ", 10s)) << sender.output() << sender.errors();
    for (const auto& line : sender.lines()) EXPECT_NE(line.front(), '[') << "no list for a single computer";
    EXPECT_EQ(files::read(sender_->settings() / "target").value_or("").size(), 64u);
    EXPECT_EQ(files::read(sender_->settings() / "hint").value_or(""), receiver_->host.ip);

    EXPECT_NEAR(tone_level_db(*sender_, *receiver_, 0.5), 0.0, 0.5);
    EXPECT_TRUE(receiver->printed("Playing from " + sender_->host.ip)) << receiver->output();

    sender.child->signal(SIGTERM);
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    EXPECT_EQ(receiver->child->wait(5s), 0) << receiver->errors();
    EXPECT_EQ(files::read(sender_->settings() / "mode").value_or(""), "stream");  // paired: resumed next time
}

TEST_F(NearbyApp, AReceiverThatGoesAwayIsWaitedForAndFoundAgain) {
    auto receiver = receiving(*receiver_);
    Headless sender(*sender_, "send", "sender");
    ASSERT_TRUE(sender.printed_after(0, "Sending to ", 10s)) << sender.output() << sender.errors();

    std::size_t seen = sender.lines().size();
    receiver->child->signal(SIGKILL);
    receiver->child->wait(5s);
    ASSERT_TRUE(sender.printed_after(seen, "Receiver disconnected · Retrying", 8s)) << sender.output();
    ASSERT_TRUE(sender.printed_after(seen, "Waiting for your computer to come online", 5s)) << sender.output();

    seen = sender.lines().size();
    receiver = receiving(*receiver_, "receiver-again");
    ASSERT_TRUE(sender.printed_after(seen, "Sending to ", 20s)) << sender.output() << sender.errors() << receiver->errors();

    // Stopping while a stream runs ends at once.
    const auto asked = std::chrono::steady_clock::now();
    sender.child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(receiver->child->wait(5s), 0);
}

TEST_F(NearbyApp, WithoutAPairedComputerSeveralReceiversAreListedOnceAndNothingIsRemembered) {
    auto first = receiving(*receiver_);
    auto second = receiving(*other_);
    Headless sender(*sender_, "send", "sender");
    ASSERT_TRUE(sender.printed_after(0, "Where should sound play?", 10s)) << sender.output() << sender.errors();
    // Two passes of discovery and waiting for a pick: the list is printed once.
    std::this_thread::sleep_for(5s);
    std::vector<std::string> lists;
    for (const auto& line : sender.lines())
        if (line.starts_with("[")) lists.push_back(line);
    ASSERT_EQ(lists.size(), 1u) << sender.output();
    const auto list = nlohmann::json::parse(lists[0]);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["address"], receiver_->host.ip);
    EXPECT_EQ(list[1]["address"], other_->host.ip);
    EXPECT_FALSE(sender.printed("Sending to"));

    sender.child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    // A send that never had a paired computer is not resumed.
    EXPECT_EQ(files::read(sender_->settings() / "mode").value_or(""), "off");
    for (auto* r : {first.get(), second.get()}) r->child->signal(SIGTERM);
}

TEST_F(NearbyApp, ASendersControllerChangesTheReceiversSpeakersAndVolume) {
    auto receiver = receiving(*receiver_);
    // This process is the sending computer: its libpulse goes to the sender's server.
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
    EXPECT_EQ(remote.volume, 100);

    app.apply(app::SetRemoteVolume{50});
    ASSERT_TRUE(eventually([&] { return files::read(receiver_->settings() / "volume").value_or("") == "50"; }, 5s));
    EXPECT_TRUE(eventually([&] { return app.snapshot().remote.volume == 50; }, 5s));
    // Half the volume on the receiver's speakers: 6 dB down.
    EXPECT_NEAR(tone_level_db(*sender_, *receiver_, 0.5), -6.02, 0.5);

    app.apply(app::SetRemoteOutput{control::token("pulse:headphones")});
    EXPECT_TRUE(eventually([&] {
        auto playing = receiver_->sound.sinks_playing("Quillotone");
        return !playing.empty() && playing.front() == "headphones";
    }, 5s));
    EXPECT_EQ(files::read(receiver_->settings() / "output").value_or(""), "pulse:headphones");

    opened->reset();  // teardown
    EXPECT_EQ(files::read(sender_->settings() / "mode").value_or(""), "stream");
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(receiver->child->wait(5s), 0) << receiver->output() << receiver->errors() << receiver_->log();
}

}  // namespace
}  // namespace quillotone
