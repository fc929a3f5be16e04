// The window on a private X display, driven by clicks as a user would: the role choice, receiving
// and stopping, a notice, and sending to a nearby computer in another namespace picked from a list,
// its sound checked on the receiver's speakers. Screens are checked by structure (cards, pills and
// text where they belong), not pixel for pixel. QUILLOTONE_SCREENSHOTS=DIR keeps each screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/files.hpp"
#include "computer.hpp"
#include "desktop.hpp"
#include "panel.hpp"
#include "signal.hpp"
#include "state/settings.hpp"

namespace quillotone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::Rect;
using testing::Rgb;

constexpr Rgb card{20, 22, 28};
constexpr Rgb card_lit{34, 30, 31};
// A pill's fill, plain and hovered.
const std::vector<Rgb> pill_fill{{38, 38, 44}, {56, 56, 62}};
constexpr Rgb primary{245, 245, 247};
constexpr unsigned rate = 48000;

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lan_ = new ThreeComputers("qwin", "10.80.1", testing::ServerKind::pulseaudio);
        sender_ = &lan_->sender;
        receiver_ = &lan_->receiver;
        other_ = &lan_->other;
    }
    static void TearDownTestSuite() { delete lan_; }
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        if (lan_->net.loopback()) GTEST_SKIP() << "needs network namespaces (root)";
        lan_->reset();
        desktop_.emplace();
    }
    void TearDown() override {
        app_.reset();
        desktop_.reset();
    }

    // The application with its window on `c`, and the window's client area once it is shown.
    // Nothing like the icon in a light panel once its own plugins have come up (while they do, a
    // plugin's first frames may pass for one).
    bool no_icon_yet() {
        return eventually(
            [&] {
                std::this_thread::sleep_for(1s);
                return !testing::XfcePanel::icon(desktop_->screenshot(), true);
            },
            10s);
    }
    Rect open_window(const Computer& c, const std::string& bus = "", const std::string& command = "app") {
        auto env = c.env();
        env["DISPLAY"] = desktop_->display();
        if (bus.empty())
            env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        else
            env["DBUS_SESSION_BUS_ADDRESS"] = bus;
        // In the sanitizer build: the display's own libraries (Mesa, X11) keep a few allocations until
        // exit, which the leak checker reports against the window process; everything else it checks.
        if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
        const std::string err = c.home.path() + "/window.err";
        app_.emplace(c.host.exec({QUILLOTONE_EXE, command}), env, c.home.path() + "/window.out", err);
        if (command == "login") return Rect{};  // it starts hidden
        std::optional<Rect> w;
        EXPECT_TRUE(eventually([&] { return (w = desktop_->window("Quillotone")).has_value(); }, 10s))
            << files::read(err).value_or("");
        std::this_thread::sleep_for(500ms);  // a few frames
        return w.value_or(Rect{});
    }
    // Waits for a screen that satisfies `ok`; keeps it as NAME when screenshots are asked for.
    testing::Screenshot screen(const std::string& name, const std::function<bool(const testing::Screenshot&)>& ok) {
        testing::Screenshot shot;
        const bool seen = eventually([&] { return ok(shot = desktop_->screenshot()); }, 10s);
        if (const char* dir = std::getenv("QUILLOTONE_SCREENSHOTS"); dir && *dir)
            shot.save_png(std::string(dir) + "/" + name + ".png", desktop_->window("Quillotone"));
        if (!seen) {
            shot.save_png(::testing::TempDir() + "/" + name + ".png");
            ADD_FAILURE() << "screen " << name << " not seen; last one in " << ::testing::TempDir() << name << ".png";
        }
        return shot;
    }
    // The role cards by their title strips (the picture fills the rest of each card).
    static std::vector<Rect> cards(const testing::Screenshot& s, const Rect& w) {
        return s.regions(w, {card, card_lit}, 2, 300, 50);
    }
    static std::vector<Rect> pills(const testing::Screenshot& s, const Rect& w) {
        return s.regions(w, pill_fill, 2, 50, 18);
    }
    static std::string setting(const Computer& c, const std::string& name) {
        return files::read(c.settings() / name).value_or("<missing>");
    }
    // A receiver in the nearby mode, without a window.
    static Child receiving(Computer& c) {
        EXPECT_EQ(c.run({"configure", "receive"}).exit_code, 0);
        Child r = c.start({"app", "--headless"});
        EXPECT_TRUE(eventually([&] { return c.logged("Waiting for audio"); }, 5s));
        EXPECT_TRUE(eventually([&] { return !c.sound.sinks_playing("Quillotone").empty(); }, 5s));
        c.warm();
        return r;
    }

    static ThreeComputers* lan_;
    static Computer *sender_, *receiver_, *other_;
    std::optional<testing::Desktop> desktop_;
    std::optional<Child> app_;
};
ThreeComputers* Window::lan_ = nullptr;
Computer* Window::sender_ = nullptr;
Computer* Window::receiver_ = nullptr;
Computer* Window::other_ = nullptr;

TEST_F(Window, TheRoleChoiceLeadsToReceivingAndStopLeadsBack) {
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    const Rect w = open_window(*sender_);
    ASSERT_GT(w.w, 0);
    EXPECT_EQ(w.w, 488);
    // Without a panel it is an ordinary window, in the task list.
    EXPECT_EQ(desktop_->task_list(), std::vector<std::string>{"Quillotone"});

    auto choice = screen("role-choice", [&](const auto& s) { return cards(s, w).size() == 2; });
    auto two = cards(choice, w);
    ASSERT_EQ(two.size(), 2u);
    // The heading above the cards and the card titles are drawn.
    EXPECT_GT(choice.ink({w.x + 24, w.y + 90, 300, 36}, Rgb{7, 8, 11}), 200);
    // The picture above each title strip is drawn.
    for (const Rect& c : two) EXPECT_GT(choice.ink({c.x, c.y - 160, c.w, 150}, card), 2000);
    EXPECT_GT(choice.ink({two[1].x + 10, two[1].y, 200, 30}, card), 100);
    ASSERT_EQ(pills(choice, w).size(), 1u);  // "Quit Quillotone"

    desktop_->click(two[1].cx(), two[1].cy());  // "Play sound here"
    ASSERT_TRUE(eventually([&] { return setting(*sender_, "mode") == "listen"; }, 5s));
    ASSERT_TRUE(eventually([&] { return sender_->logged("Waiting for audio"); }, 5s));
    // Active: the banner and its card, "Stop" beside the status, "Refresh" by the picker, quit.
    auto active = screen("receiving", [&](const auto& s) { return pills(s, w).size() == 3; });
    auto p = pills(active, w);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_GT(p[0].x, w.x + w.w / 2);  // "Stop" at the right of the status row

    // A computer nearby sends to it (the only receiver, taken without a pick): its sound plays here.
    ASSERT_EQ(receiver_->run({"configure", "send"}).exit_code, 0);
    Child sending = receiver_->start({"app", "--headless"});
    ASSERT_TRUE(eventually([&] { return sender_->logged("Playing from " + receiver_->host.ip); }, 10s)) << sender_->log();
    EXPECT_NEAR(tone_level_db(*receiver_, *sender_), 0.0, 0.5);
    screen("receiving-playing", [&](const auto& s) { return pills(s, w).size() == 3; });
    sending.signal(SIGTERM);
    EXPECT_EQ(sending.wait(5s), 0);

    desktop_->click(p[0].cx(), p[0].cy());
    ASSERT_TRUE(eventually([&] { return setting(*sender_, "mode") == "off"; }, 5s));
    // The window grows back to the role choice's height: its cards are looked for where it is now.
    screen("role-choice-again", [&](const auto& s) {
        const auto now = desktop_->window("Quillotone");
        return now && cards(s, *now).size() == 2;
    });
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

TEST_F(Window, AFailedStartShowsTheIdlePanelWithItsNotice) {
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    ASSERT_TRUE(settings::write(sender_->settings(), "mode", "listen"));
    ASSERT_TRUE(settings::write(sender_->settings(), "identity", "not 32 bytes"));
    const Rect w = open_window(*sender_);
    // Idle: the primary "Start playback" button, "Refresh" and "Choose again", and the notice.
    auto idle = screen("receiving-idle-notice", [&](const auto& s) {
        return !s.regions(w, {primary}, 2, 200, 30).empty() && pills(s, w).size() == 3;
    });
    const auto button = idle.regions(w, {primary}, 2, 200, 30);
    ASSERT_EQ(button.size(), 1u);
    // The notice below the card, in the accent colour.
    EXPECT_FALSE(idle.regions({w.x, button[0].bottom(), w.w, w.h - (button[0].bottom() - w.y)}, {{255, 147, 101}}, 60, 3, 3)
                     .empty());
    // "Choose again" leads to the role choice.
    const auto p = pills(idle, w);
    desktop_->click(p[1].cx(), p[1].cy());
    ASSERT_TRUE(eventually([&] { return setting(*sender_, "mode") == "off"; }, 5s));
    // The window grows back to the role choice's height: its cards are looked for where it is now.
    screen("role-choice-after-choose-again", [&](const auto& s) {
        const auto now = desktop_->window("Quillotone");
        return now && cards(s, *now).size() == 2;
    });
}

TEST_F(Window, SendingToComputersMarkedInTheListCarriesATone) {
    Child first = receiving(*receiver_);
    Child second = receiving(*other_);
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    const Rect w = open_window(*sender_);
    auto choice = screen("role-choice-sender", [&](const auto& s) { return cards(s, w).size() == 2; });
    auto two = cards(choice, w);
    ASSERT_EQ(two.size(), 2u);
    desktop_->click(two[0].cx(), two[0].cy());  // "Send sound"

    // Two computers: two full-width pills above "Quit Quillotone" (and "Stop").
    auto list = screen("sending-list", [&](const auto& s) { return pills(s, w).size() == 4; });
    auto p = pills(list, w);
    ASSERT_EQ(p.size(), 4u) << "Stop, two computers, Quit";
    EXPECT_GT(p[1].w, 300);
    // A pill marks its computer; "Play on …" plays on those marked: here both.
    desktop_->click(p[2].cx(), p[2].cy());  // the second one: 10.80.1.3
    auto marked = screen("sending-marked", [&](const auto& sh) { return !sh.regions(w, {primary}, 2, 200, 30).empty(); });
    const auto play_on_one = marked.regions(w, {primary}, 2, 200, 30);
    ASSERT_EQ(play_on_one.size(), 1u);
    desktop_->click(p[1].cx(), p[1].cy());
    std::this_thread::sleep_for(300ms);  // a few frames: "Play on 2 computers"
    desktop_->click(play_on_one[0].cx(), play_on_one[0].cy());
    ASSERT_TRUE(eventually([&] { return sender_->logged("Sending to 2 computers"); }, 10s)) << sender_->log();
    EXPECT_EQ(setting(*sender_, "hint"), other_->host.ip);  // the first one marked

    // Its sound plays on both computers' speakers; a row for each, and the two pills to change it.
    EXPECT_NEAR(tone_level_db(*sender_, *receiver_), 0.0, 0.5);
    EXPECT_NEAR(tone_level_db(*sender_, *other_), 0.0, 0.5);
    screen("sending-several", [&](const auto& sh) { return pills(sh, w).size() == 4; });
    EXPECT_EQ(setting(*sender_, "targets").size(), 130u);

    // Quit ends the application through teardown; the picked computer is remembered.
    const auto quit = pills(desktop_->screenshot(), w).back();
    desktop_->click(quit.cx(), quit.cy());
    EXPECT_EQ(app_->wait(5s), 0);
    EXPECT_EQ(setting(*sender_, "mode"), "stream");
    EXPECT_EQ(setting(*sender_, "target").size(), 64u);
    EXPECT_EQ(setting(*sender_, "targets").size(), 130u);
    for (Child* r : {&first, &second}) r->signal(SIGTERM);
}

// A panel on a private session bus. Opened while the icon is in it, the window is already the
// popup (at the screen's top right, where panels keep their tray: this panel takes no room), and a
// click elsewhere hides it. A click on the tray icon places the popup under the click,
// undecorated; a second click hides it, and so does Escape.
TEST_F(Window, TheTrayIconShowsThePopupUnderTheClickAndHidesIt) {
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    testing::FakeWatcher watcher;
    testing::PanelHost host;
    const Rect opened = open_window(*sender_, bus.address());
    EXPECT_EQ(opened.x, 1280 - 488 - 6);
    EXPECT_EQ(opened.y, 6) << "decorated, or placed by the window manager";
    EXPECT_EQ(desktop_->task_list(), std::vector<std::string>{}) << "the popup has a task-list entry";
    auto registered = watcher.registration(0);
    ASSERT_TRUE(registered) << "the window put no icon in the panel";
    auto item = host.item(registered->service);
    const auto click = [&](int x, int y) {
        item->callMethod("Activate").onInterface(testing::item_interface).withArguments(x, y);
    };
    desktop_->click(200, 600);
    EXPECT_TRUE(eventually([&] { return !desktop_->window("Quillotone"); }, 5s)) << "a click elsewhere leaves it up";

    // A panel at the top: the popup hangs 6 points under the screen's top edge, centred on x.
    click(1000, 5);
    std::optional<Rect> popup;
    ASSERT_TRUE(eventually([&] {
        popup = desktop_->window("Quillotone");
        return popup && popup->x == 756 && popup->y == 6;
    }, 5s)) << (popup ? std::to_string(popup->x) + "," + std::to_string(popup->y) : "no window");
    EXPECT_EQ(popup->w, 488);
    EXPECT_EQ(desktop_->task_list(), std::vector<std::string>{}) << "the popup has a task-list entry";
    screen("popup", [&](const auto& s) { return cards(s, *popup).size() == 2; });

    // Once it has the focus, a second click hides it; a third shows it again at the new point.
    std::this_thread::sleep_for(500ms);
    click(1000, 5);
    EXPECT_TRUE(eventually([&] { return !desktop_->window("Quillotone"); }, 5s)) << "a second click leaves it up";
    EXPECT_EQ(desktop_->task_list(), std::vector<std::string>{}) << "hidden, it is still a client";
    click(300, 5);
    ASSERT_TRUE(eventually([&] {
        popup = desktop_->window("Quillotone");
        return popup && popup->x == 56;
    }, 5s));
    // Escape hides it too.
    std::this_thread::sleep_for(500ms);
    desktop_->key("Escape");
    EXPECT_TRUE(eventually([&] { return !desktop_->window("Quillotone"); }, 5s)) << "Escape leaves it up";
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

// Escape closes the innermost open thing: the speaker drop-down first, then the popup.
TEST_F(Window, EscapeClosesTheDropDownBeforeThePopup) {
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    ASSERT_TRUE(settings::write(sender_->settings(), "mode", "listen"));
    ASSERT_TRUE(settings::write(sender_->settings(), "identity", "not 32 bytes"));  // idle: no sound needed
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    testing::FakeWatcher watcher;
    const Rect w = open_window(*sender_, bus.address());
    ASSERT_TRUE(watcher.registration(0));
    // The picker's frame is the first wide frame of the panel; under it, the volume row's knob.
    const auto frames = screen("popup-idle", [&](const auto& s) {
        return !s.regions(w, {{30, 30, 36}, {44, 44, 50}}, 2, 300, 20).empty();
    }).regions(w, {{30, 30, 36}, {44, 44, 50}}, 2, 300, 20);
    ASSERT_FALSE(frames.empty());
    const Rect picker = frames[0];
    const Rect volume_row{w.x, picker.bottom() + 4, w.w, 60};
    const auto knob_shown = [&](const testing::Screenshot& s) {
        return !s.regions(volume_row, {{255, 147, 101}}, 8, 6, 16).empty();
    };
    screen("popup-knob", knob_shown);

    desktop_->click(picker.cx(), picker.cy());
    screen("popup-drop-down", [&](const auto& s) { return !knob_shown(s); });  // the list covers the row
    desktop_->key("Escape");
    screen("popup-drop-down-closed", knob_shown);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(desktop_->window("Quillotone")) << "Escape with the drop-down open hid the popup";
    desktop_->key("Escape");
    EXPECT_TRUE(eventually([&] { return !desktop_->window("Quillotone"); }, 5s)) << "a second Escape leaves it up";
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

// Started at sign-in with a panel, the application waits in the tray: no window until the icon is
// clicked.
TEST_F(Window, SignInStartsHiddenInTheTray) {
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    testing::FakeWatcher watcher;
    testing::PanelHost host;
    open_window(*sender_, bus.address(), "login");
    auto registered = watcher.registration(0);
    ASSERT_TRUE(registered) << "no icon in the panel";
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(desktop_->window("Quillotone")) << "a window shows at sign-in";
    host.item(registered->service)->callMethod("Activate").onInterface(testing::item_interface).withArguments(640, 5);
    EXPECT_TRUE(eventually([&] { return desktop_->window("Quillotone").has_value(); }, 5s));
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

// A real sign-in: the panel (its watcher) comes up after the application. The application waits in
// the tray for it, joins it when it comes, and shows an ordinary window only while there is none.
TEST_F(Window, SignInBeforeThePanelJoinsItWhenItComes) {
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    testing::PanelHost host;
    open_window(*sender_, bus.address(), "login");
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(desktop_->window("Quillotone")) << "a window shows before the panel had a chance";

    auto watcher = std::make_unique<testing::FakeWatcher>();
    auto registered = watcher->registration(0);
    ASSERT_TRUE(registered) << "the icon did not join a panel that came after it";
    std::this_thread::sleep_for(4s);  // past the wait for a panel
    EXPECT_FALSE(desktop_->window("Quillotone")) << "a window shows although the icon is in the panel";
    EXPECT_EQ(desktop_->task_list(), std::vector<std::string>{});

    // The panel goes: an ordinary window with the notice; it comes back: into the tray again.
    watcher.reset();
    EXPECT_TRUE(eventually([&] { return desktop_->window("Quillotone").has_value(); }, 5s));
    EXPECT_TRUE(eventually([&] { return desktop_->task_list() == std::vector<std::string>{"Quillotone"}; }, 5s));
    watcher = std::make_unique<testing::FakeWatcher>();
    registered = watcher->registration(0);
    ASSERT_TRUE(registered);
    EXPECT_TRUE(eventually([&] { return !desktop_->window("Quillotone"); }, 5s));
    host.item(registered->service)->callMethod("Activate").onInterface(testing::item_interface).withArguments(640, 5);
    EXPECT_TRUE(eventually([&] { return desktop_->window("Quillotone").has_value(); }, 5s));
    EXPECT_EQ(desktop_->task_list(), std::vector<std::string>{});
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

// Without any panel, a start at sign-in shows an ordinary window once it has waited for one.
TEST_F(Window, SignInWithoutAPanelShowsAnOrdinaryWindowAfterAWhile) {
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    open_window(*sender_, bus.address(), "login");
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(desktop_->window("Quillotone"));
    EXPECT_TRUE(eventually([&] { return desktop_->window("Quillotone").has_value(); }, 8s));
    EXPECT_EQ(desktop_->task_list(), std::vector<std::string>{"Quillotone"});
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

// The first start of a program in a build or download folder offers to install it; installed, it
// starts again from the installed copy, whose first start writes the sign-in entry for it.
TEST_F(Window, AFirstStartFromABuildFolderInstallsAndRestartsFromTheCopy) {
    const Rect w = open_window(*sender_);
    ASSERT_GT(w.w, 0);
    auto offer = screen("install", [&](const auto& s) { return cards(s, w).empty() && pills(s, w).size() == 2; });
    const auto two = pills(offer, w);
    ASSERT_EQ(two.size(), 2u);  // "Install Quillotone", then "Quit Quillotone" in the footer
    const fs::path copy = fs::path(sender_->home.path()) / ".local/bin/quillotone";
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(fs::path(sender_->home.path()) / ".config/autostart/app.quillotone.desktop"));

    desktop_->click(two[0].cx(), two[0].cy());
    ASSERT_TRUE(eventually([&] { return fs::read_symlink("/proc/" + std::to_string(app_->pid()) + "/exe") == copy; }, 10s))
        << "the installed copy did not take the program's place";
    std::optional<Rect> again;
    ASSERT_TRUE(eventually([&] { return (again = desktop_->window("Quillotone")).has_value(); }, 10s));
    screen("role-choice-installed", [&](const auto& s) { return cards(s, *again).size() == 2; });
    const auto entry = files::read(fs::path(sender_->home.path()) / ".config/autostart/app.quillotone.desktop");
    ASSERT_TRUE(entry) << "no sign-in entry after the installed copy's first start";
    EXPECT_NE(entry->find("Exec=\"" + copy.string() + "\" login"), std::string::npos) << *entry;
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

// A real panel (xfce4-panel, whose status tray is a StatusNotifierWatcher and host) that comes up
// after a start at sign-in, as at a real sign-in: the icon shows in it within a few seconds, the
// window stays hidden and out of the task list, and a click on the icon in the panel shows the
// popup under it; a click elsewhere hides it.
TEST_F(Window, ARealPanelThatStartsLaterShowsTheIconAndItsPopup) {
    if (!testing::XfcePanel::installed()) GTEST_SKIP() << "needs xfce4-panel";
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    open_window(*sender_, bus.address(), "login");
    std::this_thread::sleep_for(1s);
    testing::XfcePanel panel(desktop_->display(), bus.address(), {});

    std::optional<Rect> icon;
    ASSERT_TRUE(eventually([&] { return (icon = testing::XfcePanel::icon(desktop_->screenshot(), false)).has_value(); },
                           10s))
        << "no icon in the panel";
    // The panel's later plugins (the user's name) still move it: clicked where it has stayed a second.
    ASSERT_TRUE(eventually(
        [&] {
            const auto before = icon;
            std::this_thread::sleep_for(1s);
            icon = testing::XfcePanel::icon(desktop_->screenshot(), false);
            return icon && before && icon->x == before->x && icon->y == before->y;
        },
        10s))
        << "the icon does not settle in the panel";
    EXPECT_FALSE(desktop_->window("Quillotone")) << "a window shows although the icon is in the panel";
    auto listed = desktop_->task_list();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Quillotone"), 0);

    desktop_->click(icon->cx(), icon->cy());
    std::optional<Rect> popup;
    ASSERT_TRUE(eventually([&] { return (popup = desktop_->window("Quillotone")).has_value(); }, 5s))
        << "a click on the icon shows nothing";
    // Under the panel's strip, and as near the icon as the screen's right edge allows.
    EXPECT_GE(popup->y, testing::XfcePanel::strip);
    EXPECT_LE(popup->y, testing::XfcePanel::strip + 12);
    EXPECT_TRUE(popup->x <= icon->cx() && icon->cx() <= popup->x + popup->w) << popup->x << "+" << popup->w;
    listed = desktop_->task_list();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Quillotone"), 0);
    if (const char* dir = std::getenv("QUILLOTONE_SCREENSHOTS"); dir && *dir) {
        const Rect around{std::max(0, popup->x - 160), 0, std::min(1280, popup->x + popup->w) - std::max(0, popup->x - 160),
                          popup->y + popup->h + 10};
        desktop_->screenshot().save_png(std::string(dir) + "/popup-under-a-panel.png", around);
    }

    std::this_thread::sleep_for(500ms);
    desktop_->click(200, 600);
    EXPECT_TRUE(eventually([&] { return !desktop_->window("Quillotone"); }, 5s)) << "a click elsewhere leaves it up";
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

// Not installed yet, the icon is the pixmap, whose dark bars show on a light panel. Opened then (from
// the desktop's menu, a terminal) while the panel shows it, the window opens as the popup under it,
// and a click elsewhere hides it.
TEST_F(Window, OpenedWhileARealPanelShowsTheIconItIsThePopupUnderIt) {
    if (!testing::XfcePanel::installed()) GTEST_SKIP() << "needs xfce4-panel";
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    testing::XfcePanel panel(desktop_->display(), bus.address(), {.light = true, .data_home = ""});
    EXPECT_TRUE(no_icon_yet()) << "something icon-like before the icon";
    // Started at sign-in first, hidden: the icon alone, as the panel draws it.
    open_window(*sender_, bus.address(), "login");
    std::optional<Rect> icon;
    ASSERT_TRUE(eventually([&] { return (icon = testing::XfcePanel::icon(desktop_->screenshot(), true)).has_value(); },
                           10s))
        << "the pixmap does not show on a light panel";
    if (const char* dir = std::getenv("QUILLOTONE_SCREENSHOTS"); dir && *dir)
        desktop_->screenshot().save_png(std::string(dir) + "/light-panel-not-installed.png",
                                        Rect{0, 0, 1280, testing::XfcePanel::strip});
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);

    const Rect popup = open_window(*sender_, bus.address());
    EXPECT_GE(popup.y, testing::XfcePanel::strip);
    EXPECT_LE(popup.y, testing::XfcePanel::strip + 12);
    EXPECT_TRUE(popup.x <= icon->cx() && icon->cx() <= popup.x + popup.w) << popup.x << "+" << popup.w;
    auto listed = desktop_->task_list();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Quillotone"), 0);
    std::this_thread::sleep_for(500ms);
    desktop_->click(200, 600);
    EXPECT_TRUE(eventually([&] { return !desktop_->window("Quillotone"); }, 5s)) << "a click elsewhere leaves it up";
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

// Installed, the tray asks for its symbolic icon by name, which the panel draws in its own text
// colour: dark bars on a light panel.
TEST_F(Window, OnALightPanelTheInstalledIconIsDrawnDark) {
    if (!testing::XfcePanel::installed()) GTEST_SKIP() << "needs xfce4-panel";
    ASSERT_EQ(sender_->run({"autostart", "off"}).exit_code, 0);
    ASSERT_EQ(sender_->run({"install"}).exit_code, 0);
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    testing::XfcePanel panel(desktop_->display(), bus.address(),
                             {.light = true, .data_home = sender_->home.path() + "/.local/share"});
    EXPECT_TRUE(no_icon_yet()) << "something icon-like before the icon";
    open_window(*sender_, bus.address(), "login");
    EXPECT_TRUE(eventually([&] { return testing::XfcePanel::icon(desktop_->screenshot(), true).has_value(); }, 10s))
        << "no dark icon on the light panel";
    if (const char* dir = std::getenv("QUILLOTONE_SCREENSHOTS"); dir && *dir)
        desktop_->screenshot().save_png(std::string(dir) + "/light-panel.png", Rect{0, 0, 1280, testing::XfcePanel::strip});
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(5s), 0);
}

}  // namespace
}  // namespace quillotone
