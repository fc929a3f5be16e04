// The application's controller on the null audio backend, in a network namespace of its own (its
// receive loop binds port 48100, its nearby loop broadcasts): which role resumes, what a finished
// activity leaves as the message, teardown, and the receiving controls.
#include <gtest/gtest.h>

#include <fstream>
#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/controller.hpp"
#include "base/files.hpp"
#include "base/udp.hpp"
#include "net/nearby/check_code.hpp"
#include "net/nearby/identity.hpp"
#include "child.hpp"
#include "netns.hpp"
#include "null_backend.hpp"
#include "process.hpp"
#include "startup/startup.hpp"
#include "state/settings.hpp"

namespace quillotone::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

class Controller : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lone_ = std::make_unique<testing::LoneHost>("qapp", "10.78.1.1"); }
    static void TearDownTestSuite() { lone_.reset(); }
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        if (lone_->net.loopback()) GTEST_SKIP() << "needs a network namespace of its own (root)";
        in_host_.emplace(lone_->host);
        backend_ = std::make_shared<platform::NullBackend>();
        platform::use_backend(backend_);
        // The sign-in entry goes under HOME.
        ::setenv("HOME", user_.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");  // the sign-in entry under HOME
        fs::create_directories(home());
        // An installed copy for the sign-in entry to name: this test program runs from a build folder.
        fs::create_directories(startup::user_copy(user_.path()).parent_path());
        std::ofstream(startup::user_copy(user_.path())) << "#!/bin/sh\n";
    }
    void TearDown() override {
        platform::use_backend(nullptr);
        in_host_.reset();
    }
    fs::path home() const { return fs::path(user_.path()) / ".quillotone"; }
    void set(const std::string& name, const std::string& value) { ASSERT_TRUE(settings::write(home(), name, value)); }
    std::string setting(const std::string& name) const { return files::read(home() / name).value_or("<missing>"); }
    std::unique_ptr<App> open() {
        auto app = App::open(home(), false);
        EXPECT_TRUE(app) << app.error().report();
        return app ? std::move(*app) : nullptr;
    }
    // Collects until the activity has been taken in.
    static bool collected(App& app) {
        return eventually([&] {
            app.collect();
            return !app.run();
        }, 5s);
    }

    static inline std::unique_ptr<testing::LoneHost> lone_;
    std::optional<testing::InNamespace> in_host_;
    std::shared_ptr<platform::NullBackend> backend_;
    testing::TempDir user_;
};

TEST_F(Controller, ResumesTheRoleChosenLast) {
    struct Case {
        const char* mode;  // nullptr: no file
        Screen screen;
        float height;
        const char* status;  // the activity's first status line
    };
    for (const Case c : {Case{"stream", Screen::active, 418, "Looking for"}, Case{"listen", Screen::active, 704, "Waiting for audio"},
                         Case{"stream\n", Screen::active, 418, "Looking for"},  // an editor's line feed
                         Case{"stream ", Screen::choose, 704, ""}, Case{"off", Screen::choose, 704, ""},
                         Case{nullptr, Screen::choose, 704, ""}}) {
        SCOPED_TRACE(c.mode ? c.mode : "(missing)");
        fs::remove(home() / "mode");
        if (c.mode) set("mode", c.mode);
        auto app = open();
        ASSERT_TRUE(app);
        const Snapshot s = app->snapshot();
        EXPECT_EQ(s.screen, c.screen);
        EXPECT_EQ(s.height, c.height);
        EXPECT_EQ(s.message, "");
        if (c.screen == Screen::active) {
            EXPECT_TRUE(eventually([&] { return app->snapshot().status.starts_with(c.status); }, 5s))
                << app->snapshot().status;
        }
    }
}

TEST_F(Controller, AnActivityThatEndsShowsItsLastStatusUnlessTheUserStoppedIt) {
    // A paired computer's key one digit short: sending ends at once with the decoder's error.
    set("mode", "stream");
    set("target", std::string(63, 'a'));
    auto app = open();
    ASSERT_TRUE(app);
    ASSERT_TRUE(collected(*app));
    Snapshot s = app->snapshot();
    EXPECT_EQ(s.screen, Screen::idle);
    EXPECT_FALSE(s.message.empty());
    EXPECT_EQ(s.message.find("Looking for"), std::string::npos) << s.message;
    EXPECT_EQ(setting("mode"), "stream");

    // Stopped by the user: "Stopping…" until collected, then the role choice without a message.
    app->apply(ChooseRole{false});
    ASSERT_EQ(app->snapshot().screen, Screen::active);
    app->apply(Stop{});
    EXPECT_EQ(setting("mode"), "off");
    ASSERT_TRUE(collected(*app));
    s = app->snapshot();
    EXPECT_EQ(s.screen, Screen::choose);
    EXPECT_EQ(s.message, "");
}

TEST_F(Controller, StartRefusesASecondActivityAndAnUnreadableIdentity) {
    set("mode", "listen");
    auto app = open();
    ASSERT_TRUE(app);
    auto again = app->start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Audio is already active");
    app.reset();

    set("identity", "short");
    app = open();
    ASSERT_TRUE(app);
    const Snapshot s = app->snapshot();
    EXPECT_EQ(s.screen, Screen::idle);
    EXPECT_EQ(s.message, "Cannot read this computer’s identity");
}

TEST_F(Controller, QuittingWhileSendingForgetsTheRoleOnlyWithoutAPairedComputer) {
    struct Case {
        std::string target;
        const char* mode_after;
    };
    for (const Case& c : {Case{"", "off"}, Case{std::string(64, 'b'), "stream"}}) {
        SCOPED_TRACE(c.target.size());
        set("mode", "stream");
        set("target", c.target);
        auto app = open();
        ASSERT_TRUE(app);
        ASSERT_TRUE(app->run());
        app->apply(Quit{});
        EXPECT_TRUE(app->quitting());
        app.reset();
        EXPECT_EQ(setting("mode"), c.mode_after);
    }
}

// The window's first start from a build folder offers to install, and nothing else: no activity, no
// sign-in entry. Installing puts the program in place and asks for it to be started instead.
TEST_F(Controller, AFirstStartFromOutsideAnInstalledPlaceOffersToInstall) {
    fs::remove(startup::user_copy(user_.path()));
    set("mode", "listen");
    auto opened = App::open(home(), false, true);
    ASSERT_TRUE(opened) << opened.error().report();
    auto& app = **opened;
    auto s = app.snapshot();
    EXPECT_EQ(s.screen, Screen::install);
    EXPECT_FALSE(app.run());
    EXPECT_EQ(setting("startup"), "<missing>");
    EXPECT_FALSE(fs::exists(fs::path(user_.path()) / ".config/autostart/app.quillotone.desktop"));

    app.apply(Install{});
    EXPECT_EQ(app.snapshot().message, "");
    EXPECT_TRUE(app.quitting());
    ASSERT_TRUE(app.restart_into());
    EXPECT_EQ(*app.restart_into(), startup::user_copy(user_.path()));
    EXPECT_EQ(files::read(*app.restart_into()).value_or("a"), files::read("/proc/self/exe").value_or("b"));

    // Without the window (or installed) there is no offer; without an installed copy, no sign-in entry.
    fs::remove(startup::user_copy(user_.path()));
    set("mode", "off");  // no activity, whose start would clear the notice
    auto headless = open();
    EXPECT_NE(headless->snapshot().screen, Screen::install);
    EXPECT_EQ(headless->snapshot().message, startup::not_installed_text);
    EXPECT_FALSE(headless->snapshot().startup);
    EXPECT_EQ(setting("startup"), "<missing>");
}

TEST_F(Controller, TheFirstStartInstallsTheSignInEntryOnce) {
    const fs::path entry = fs::path(user_.path()) / ".config/autostart/app.quillotone.desktop";
    auto app = open();
    ASSERT_TRUE(app);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(setting("startup"), "on");
    EXPECT_TRUE(app->snapshot().startup);

    // Turned off by the user: later starts leave it off.
    app->apply(SetStartup{false});
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(setting("startup"), "off");
    app = open();
    EXPECT_FALSE(app->snapshot().startup);
    EXPECT_FALSE(fs::exists(entry));
}

// A setting that cannot be written says why, in the system's words.
TEST_F(Controller, AFailedSettingsWriteShowsTheSystemsReason) {
    auto app = open();
    ASSERT_TRUE(app);
    // A folder where the setting's file goes: its replacement fails, for root too.
    const fs::path startup = fs::path(user_.path()) / ".quillotone/startup";
    fs::remove(startup);
    fs::create_directories(startup / "in the way");
    app->apply(SetStartup{false});
    EXPECT_EQ(app->snapshot().message, "Cannot write " + startup.string() + ": Is a directory");
}

TEST_F(Controller, ReceivingControlsReachTheSettingsThePlayingRunAndTheOutput) {
    set("mode", "listen");
    set("speaker-delay", "60");
    auto app = open();
    ASSERT_TRUE(app);
    const quillotone::Run& run = *app->run();
    // The saved speaker delay is the run's from its start, and the panel's.
    EXPECT_EQ(*run.speaker_delay_ms().lock(), 60);
    EXPECT_EQ(app->snapshot().speaker_delay_ms, 60);
    app->apply(SetSpeakerDelay{75, false});  // a press still held: plays, not saved
    EXPECT_EQ(*run.speaker_delay_ms().lock(), 75);
    EXPECT_EQ(setting("speaker-delay"), "60");
    app->apply(SetSpeakerDelay{80, true});
    EXPECT_EQ(*run.speaker_delay_ms().lock(), 80);
    EXPECT_EQ(setting("speaker-delay"), "80");
    app->apply(SetSpeakerDelay{500, true});  // kept in range
    EXPECT_EQ(app->snapshot().speaker_delay_ms, 200);
    EXPECT_EQ(setting("speaker-delay"), "200");
    // The window shows this computer's check code, the one `quillotone code` prints.
    auto identity = net::nearby::Identity::load(home());
    ASSERT_TRUE(identity);
    EXPECT_EQ(app->snapshot().code, net::nearby::check_code(identity->public_key()));

    // Dragging plays each value at once and saves where the drag ends.
    // The receive loop is the one thread here in real time (the null backend's are normal).
    if (testing::can_realtime()) {
        EXPECT_TRUE(eventually([] { return testing::realtime_threads() == 1; }, 2s));
    }

    // The receiving activity made the run's engine.
    ASSERT_TRUE(eventually([&] { return *run.engine().lock() != nullptr; }, 2s));
    app->apply(SetVolume{150, false});
    EXPECT_FLOAT_EQ((*run.engine().lock())->volume(), 1.5f);
    EXPECT_EQ(setting("volume"), "<missing>");
    app->apply(SetVolume{120, true});
    EXPECT_FLOAT_EQ((*run.engine().lock())->volume(), 1.2f);
    EXPECT_EQ(setting("volume"), "120");

    app->apply(SelectOutput{"null:headphones"});
    EXPECT_EQ(setting("output"), "null:headphones");
    EXPECT_TRUE(eventually([&] {
        const auto opened = backend_->opened();
        return !opened.empty() && opened.back() == "null:headphones";
    }, 5s));

    // The selected output goes away and comes back while nothing arrives: the status says both.
    backend_->set_outputs({{"null:speakers", "Null Speakers"}});
    EXPECT_TRUE(eventually([&] {
        app->collect();
        return app->snapshot().status.starts_with("Waiting for output · ");
    }, 5s)) << app->snapshot().status;
    backend_->set_outputs({{"null:speakers", "Null Speakers"}, {"null:headphones", "Null Headphones"}});
    EXPECT_TRUE(eventually([&] {
        app->collect();
        return app->snapshot().status == "Waiting for audio";
    }, 5s)) << app->snapshot().status;

    // What the sending computer changed shows in the window.
    *run.output().lock() = "";
    *run.volume().lock() = 80;
    const Snapshot s = app->snapshot();
    EXPECT_EQ(s.output, "");
    EXPECT_EQ(s.volume, 80);
    ASSERT_EQ(s.outputs.size(), 2u);
    EXPECT_EQ(s.outputs[1].name, "Null Headphones");
}

// The address typed while the nearby list is empty: what is not a local IPv4 address stays in the
// input with a message; a local one goes to the nearby loop, which probes it directly.
TEST_F(Controller, AnAddressGivenByHandIsCheckedThenProbed) {
    set("mode", "stream");
    // A receiver's port where no broadcast arrives: only a probe sent to this address reaches it.
    auto port = UdpSocket::bind({IpAddress::v4(127, 0, 0, 2), 48100});
    ASSERT_TRUE(port) << port.error().report();
    ASSERT_TRUE(port->set_timeout(100ms));
    auto app = open();
    ASSERT_TRUE(app);
    ASSERT_TRUE(eventually([&] { return app->snapshot().address.offered; }, 5s)) << app->snapshot().status;

    app->apply(OpenAddress{});
    EXPECT_TRUE(app->snapshot().address.open);
    const std::string wrong = "Enter an address on this network, like 192.168.1.20";
    for (const char* text : {"", "192.168.1", "hello", "10.0.0.5 x",
                             "203.0.113.7",     // public: discovery would not probe it
                             "::1", "fe80::1",  // IPv6 is never local
                             "172.32.0.1"}) {
        SCOPED_TRACE(text);
        app->apply(EditAddress{text});
        app->apply(AddAddress{});
        const AddressView a = app->snapshot().address;
        EXPECT_EQ(a.message, wrong);
        EXPECT_EQ(a.text, text) << "what was typed is kept";
        EXPECT_TRUE(a.open);
    }
    app->apply(EditAddress{"127.0.0.2 "});
    EXPECT_EQ(app->snapshot().address.message, "") << "an edit clears the message";
    app->apply(AddAddress{});
    const AddressView added = app->snapshot().address;
    EXPECT_EQ(added, (AddressView{.offered = added.offered, .open = false, .text = "", .message = ""}));

    std::array<std::uint8_t, 64> buffer;
    const bool probed = eventually([&] {
        const auto r = port->receive(buffer);
        return r.outcome == UdpSocket::Outcome::datagram &&
               std::string(reinterpret_cast<const char*>(buffer.data()), r.size) == "Quillotone/2?";
    }, 5s);
    EXPECT_TRUE(probed) << app->snapshot().status;

    // Escape drops the draft.
    app->apply(OpenAddress{});
    app->apply(EditAddress{"10.0"});
    app->apply(CloseAddress{});
    EXPECT_EQ(app->snapshot().address.text, "");
    EXPECT_FALSE(app->snapshot().address.open);
}

// A computer that answers discovery at its own address and does nothing else: enough to be listed.
class Announcer {
public:
    Announcer(const IpAddress& ip, std::uint8_t key_byte, std::string name) {
        auto socket = UdpSocket::bind({ip, 48100});
        EXPECT_TRUE(socket) << socket.error().report();
        if (!socket) return;
        EXPECT_TRUE(socket->set_timeout(50ms));
        key_.fill(key_byte);
        thread_ = std::thread([this, socket = std::move(*socket), name = std::move(name)]() mutable {
            std::string answer = "Quillotone/2!";
            answer.append(reinterpret_cast<const char*>(key_.data()), key_.size());
            answer += name;
            std::array<std::uint8_t, 64> buffer;
            while (!stop_) {
                const auto r = socket.receive(buffer);
                if (r.outcome != UdpSocket::Outcome::datagram) continue;
                if (std::string_view(reinterpret_cast<const char*>(buffer.data()), r.size) != "Quillotone/2?") continue;
                (void)socket.send_to(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()), r.from);
            }
        });
    }
    ~Announcer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    net::PublicKey key_{};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The computers nearby are marked, then played on together; the receivers' rows then carry their
// slots, which the per-row settings reach. "Send sound" forgets the remembered choice.
TEST_F(Controller, ComputersAreMarkedPlayedOnAndEachRowsSettingsReached) {
    set("mode", "stream");
    set("target", std::string(64, 'e'));
    set("targets", std::string(64, 'e') + "\n" + std::string(64, 'f') + "\n");
    Announcer hall(IpAddress::v4(127, 0, 0, 4), 0x22, "Hall");
    Announcer kitchen(IpAddress::v4(127, 0, 0, 5), 0x33, "Kitchen");
    auto app = open();
    ASSERT_TRUE(app);
    // It resumed the remembered ones. A new send forgets them: the computers are listed to choose from.
    EXPECT_TRUE(eventually([&] { return app->snapshot().status == "Waiting for your computers to come online"; }, 5s))
        << app->snapshot().status;
    app->apply(Stop{});
    ASSERT_TRUE(collected(*app));
    app->apply(ChooseRole{true});
    EXPECT_EQ(setting("targets"), "<missing>");
    EXPECT_EQ(setting("target"), "<missing>");
    // Both addresses given at once, so that one pass finds both: a lone computer found is taken at once.
    ASSERT_TRUE(eventually([&] { return app->snapshot().address.offered; }, 10s)) << app->snapshot().status;
    for (const char* ip : {"127.0.0.4", "127.0.0.5"}) {
        app->apply(OpenAddress{});
        app->apply(EditAddress{ip});
        app->apply(AddAddress{});
    }
    ASSERT_TRUE(eventually([&] { return app->snapshot().nearby.size() == 2; }, 10s)) << app->snapshot().status;
    Snapshot s = app->snapshot();
    EXPECT_FALSE(s.choice_applies);
    EXPECT_EQ(s.nearby[0].name, "Hall");
    EXPECT_EQ(s.nearby[1].name, "Kitchen");

    // Marks come and go; only "Play on …" starts.
    app->apply(ToggleComputer{1});
    app->apply(ToggleComputer{0});
    app->apply(ToggleComputer{1});
    app->apply(ToggleComputer{7});  // nothing there
    s = app->snapshot();
    EXPECT_FALSE(s.nearby[1].chosen);
    EXPECT_TRUE(s.nearby[0].chosen);
    EXPECT_EQ(s.phase, Phase::looking);
    app->apply(ToggleComputer{1});
    app->apply(PlayChosen{});

    // The loop takes the choice: a row each, in the order marked (these answer nothing more, so they
    // never play), and the choice applies at once from then on.
    ASSERT_TRUE(eventually([&] { return app->run()->party().lock()->rows.size() == 2; }, 10s)) << app->snapshot().status;
    const Party party = *app->run()->party().lock();
    EXPECT_EQ(party.rows[0].name, "Hall");
    EXPECT_EQ(party.rows[1].name, "Kitchen");
    ASSERT_TRUE(eventually([&] { return app->snapshot().choice_applies; }, 5s));

    app->apply(ToggleRemote{party.rows[1].slot});
    EXPECT_TRUE(app->run()->remote(party.rows[1].slot).lock()->open);
    EXPECT_FALSE(app->run()->remote(party.rows[0].slot).lock()->open);
    app->apply(SetRemoteVolume{40, party.rows[1].slot});
    EXPECT_EQ(app->run()->remote(party.rows[1].slot).lock()->wanted_volume, 40);
    EXPECT_FALSE(app->run()->remote(party.rows[0].slot).lock()->wanted_volume);
    app->apply(HideRemote{});
    EXPECT_FALSE(app->run()->remote(party.rows[1].slot).lock()->open);

    // Taking Hall out while it runs: the choice, and what the next start resumes, is Kitchen alone.
    app->apply(ToggleComputer{0});
    const std::string kitchen_key(64, '3');
    EXPECT_TRUE(eventually([&] { return setting("target") == kitchen_key && setting("targets") == "<missing>"; }, 5s))
        << setting("target") << " " << setting("targets");
    // Taking both: none chosen, the list to choose from again, nothing remembered.
    app->apply(ToggleComputer{1});
    EXPECT_TRUE(eventually([&] { return setting("target") == "<missing>"; }, 5s)) << setting("target");
    EXPECT_TRUE(eventually([&] {
        const Snapshot now = app->snapshot();
        return !now.choice_applies && now.nearby.size() == 2 && now.phase == Phase::looking;
    }, 10s)) << app->snapshot().status;
}

}  // namespace
}  // namespace quillotone::app
