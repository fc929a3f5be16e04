// The tray item on a private session bus, as a panel sees it: a fake StatusNotifierWatcher that
// records registrations, and a host connection that reads the item and clicks it.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "panel.hpp"
#include "ui/tray/tray.hpp"

namespace quillotone::ui {
namespace {

using testing::FakeWatcher;
using Host = testing::PanelHost;
using testing::PrivateSessionBus;
using testing::ScopedBusAddress;
using testing::item_interface;
using testing::watcher_interface;
using testing::watcher_name;

// What reached the window through on_activate.
struct Clicks {
    std::mutex mutex;
    std::vector<std::pair<int, int>> points;

    Tray::OnActivate callback() {
        return [this](int x, int y) {
            std::lock_guard lock(mutex);
            points.emplace_back(x, y);
        };
    }
    std::vector<std::pair<int, int>> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(points, {});
    }
};

class TrayOnTheBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bus_ = new PrivateSessionBus; }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(bus_->running()) << "dbus-daemon did not start"; }

    static PrivateSessionBus* bus_;
};

PrivateSessionBus* TrayOnTheBus::bus_ = nullptr;

// Polls `done` for up to 5 s: the bus's signals arrive on the tray's own thread.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

bool has_item_name(const std::vector<std::string>& names) {
    for (const std::string& n : names)
        if (n.starts_with("org.kde.StatusNotifierItem-")) return true;
    return false;
}

TEST_F(TrayOnTheBus, RegistersItsOwnNameWithTheWatcher) {
    FakeWatcher watcher;
    Host host;
    auto tray = Tray::create([](int, int) {});
    ASSERT_TRUE(tray.ok()) << tray.error().report();

    const std::string& name = (*tray)->bus_name();
    EXPECT_TRUE(std::regex_match(name, std::regex("org\\.kde\\.StatusNotifierItem-" + std::to_string(::getpid()) + "-[0-9]+")))
        << name;
    const auto registration = watcher.registration(0);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->service, name);
    EXPECT_EQ(registration->sender, host.owner(name));  // the item registers from the connection that owns it
}

TEST_F(TrayOnTheBus, HostReadsTheItem) {
    FakeWatcher watcher;
    Host host;
    auto tray = Tray::create([](int, int) {}, {}, "quillotone-symbolic");
    ASSERT_TRUE(tray.ok()) << tray.error().report();

    // GetAll, as hosts read an item when it registers.
    std::map<std::string, sdbus::Variant> properties;
    host.item((*tray)->bus_name())
        ->callMethod("GetAll")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string(item_interface))
        .storeResultsTo(properties);

    const std::pair<const char*, const char*> signatures[] = {
        {"Category", "s"},   {"Id", "s"},          {"Title", "s"},        {"Status", "s"},
        {"IconName", "s"},   {"IconPixmap", "a(iiay)"}, {"ToolTip", "(sa(iiay)ss)"},
        {"ItemIsMenu", "b"}, {"Menu", "o"},
    };
    for (const auto& [property, signature] : signatures) {
        ASSERT_TRUE(properties.count(property)) << property;
        EXPECT_EQ(properties[property].peekValueType(), signature) << property;
    }
    const std::pair<const char*, const char*> texts[] = {
        {"Category", "ApplicationStatus"}, {"Id", "quillotone"}, {"Title", "Quillotone"},
        {"Status", "Active"},              {"IconName", "quillotone-symbolic"},
    };
    for (const auto& [property, text] : texts) EXPECT_EQ(properties[property].get<std::string>(), text) << property;
    EXPECT_FALSE(properties["ItemIsMenu"].get<bool>());
    EXPECT_EQ(properties["Menu"].get<sdbus::ObjectPath>(), "/NO_DBUSMENU");

    using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
    const auto tooltip = properties["ToolTip"].get<sdbus::Struct<std::string, Pixmaps, std::string, std::string>>();
    EXPECT_EQ(tooltip.get<2>(), "Quillotone");

    const auto pixmaps = properties["IconPixmap"].get<Pixmaps>();
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].get<0>(), 36);
    EXPECT_EQ(pixmaps[0].get<1>(), 36);
    EXPECT_EQ(pixmaps[0].get<2>(), icon_pixmap().argb);
}

TEST_F(TrayOnTheBus, ClicksReachTheWindow) {
    FakeWatcher watcher;
    Host host;
    Clicks clicks;
    auto tray = Tray::create(clicks.callback());
    ASSERT_TRUE(tray.ok()) << tray.error().report();
    auto item = host.item((*tray)->bus_name());

    struct Call {
        const char* method;
        int x, y;
        std::vector<std::pair<int, int>> reached;
    };
    const Call calls[] = {
        {"Activate", 100, 5, {{100, 5}}},           // a primary click
        {"SecondaryActivate", 1400, 890, {{1400, 890}}},  // a middle click: the same
        {"ContextMenu", 100, 5, {}},                // no menu
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.method);
        // The item answers after on_activate has returned, so the click is there once the call is.
        item->callMethod(c.method).onInterface(item_interface).withArguments(c.x, c.y);
        EXPECT_EQ(clicks.taken(), c.reached);
    }
    item->callMethod("Scroll").onInterface(item_interface).withArguments(3, std::string("vertical"));
    EXPECT_TRUE(clicks.taken().empty());
}

TEST_F(TrayOnTheBus, RegistersAgainWithARestartedWatcher) {
    auto watcher = std::make_unique<FakeWatcher>();
    auto tray = Tray::create([](int, int) {});
    ASSERT_TRUE(tray.ok()) << tray.error().report();
    ASSERT_TRUE(watcher->registration(0));

    watcher.reset();  // the panel restarts
    watcher = std::make_unique<FakeWatcher>();
    const auto again = watcher->registration(0);
    ASSERT_TRUE(again) << "no registration with the new watcher";
    EXPECT_EQ(again->service, (*tray)->bus_name());
}

TEST_F(TrayOnTheBus, LeavesTheBusWhenDestroyed) {
    FakeWatcher watcher;
    Host host;
    auto tray = Tray::create([](int, int) {});
    ASSERT_TRUE(tray.ok()) << tray.error().report();
    ASSERT_TRUE(has_item_name(host.names()));

    tray.value().reset();
    EXPECT_FALSE(has_item_name(host.names()));  // the panel drops the icon with the name
}

// At sign-in the panel often starts after us: the icon waits on the bus, joins the first watcher
// that appears, leaves with it and comes back with the next; each change is announced.
TEST_F(TrayOnTheBus, JoinsAWatcherThatAppearsLaterAndFollowsItsComings) {
    Host host;
    std::atomic<int> changes{0};
    auto tray = Tray::create([](int, int) {}, [&] { ++changes; });
    ASSERT_TRUE(tray.ok()) << tray.error().report();
    EXPECT_FALSE((*tray)->in_panel());
    EXPECT_TRUE(has_item_name(host.names()));

    auto watcher = std::make_unique<FakeWatcher>();
    const auto joined = watcher->registration(0);
    ASSERT_TRUE(joined) << "no registration with a watcher that came later";
    EXPECT_EQ(joined->service, (*tray)->bus_name());
    EXPECT_TRUE(eventually([&] { return (*tray)->in_panel() && changes == 1; }));

    watcher.reset();
    EXPECT_TRUE(eventually([&] { return !(*tray)->in_panel() && changes == 2; }));
    watcher = std::make_unique<FakeWatcher>();
    ASSERT_TRUE(watcher->registration(0));
    EXPECT_TRUE(eventually([&] { return (*tray)->in_panel() && changes == 3; }));
}

TEST(TrayWithoutABus, FailsWithoutASessionBus) {
    const ScopedBusAddress nowhere("unix:path=/nonexistent/quillotone-test-bus");
    auto tray = Tray::create([](int, int) {});
    ASSERT_FALSE(tray.ok());
    EXPECT_EQ(tray.error().message(), "No session bus");
}

}  // namespace
}  // namespace quillotone::ui
