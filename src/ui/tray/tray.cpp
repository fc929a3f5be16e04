#include "ui/tray/tray.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <utility>
#include <vector>

namespace quillotone::ui {
namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
constexpr const char* dbus_name = "org.freedesktop.DBus";
constexpr const char* dbus_path = "/org/freedesktop/DBus";
// The bus daemon announces every owner of the watcher's name; an empty new owner means it left.
constexpr const char* watcher_owner_rule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";

// IconPixmap and the tooltip's icon: a list of (width, height, ARGB32 bytes).
using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
// (icon name, icon pixmaps, title, description)
using ToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;

Error bus_error(std::string message, const sdbus::Error& e) {
    return Error(std::move(message), Error(e.getMessage().empty() ? e.getName() : e.getMessage()));
}

// Each Tray of this process takes a name of its own: the convention is <pid>-<instance>.
std::string next_item_name() {
    static std::atomic<int> instance{0};
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++instance);
}

void serve_item(sdbus::IObject& item, Tray::OnActivate on_activate, const IconPixmap& icon,
                const std::string& icon_name) {
    const auto text = [](const char* value) { return [s = std::string(value)] { return s; }; };
    item.registerProperty("Category").onInterface(item_interface).withGetter(text("ApplicationStatus"));
    item.registerProperty("Id").onInterface(item_interface).withGetter(text("quillotone"));
    item.registerProperty("Title").onInterface(item_interface).withGetter(text("Quillotone"));
    item.registerProperty("Status").onInterface(item_interface).withGetter(text("Active"));
    item.registerProperty("IconName").onInterface(item_interface).withGetter(text(icon_name.c_str()));
    Pixmaps pixmaps{{icon.width, icon.height, icon.argb}};
    item.registerProperty("IconPixmap").onInterface(item_interface).withGetter([pixmaps] { return pixmaps; });
    item.registerProperty("ToolTip").onInterface(item_interface).withGetter([] {
        return ToolTip{std::string(), Pixmaps(), std::string("Quillotone"), std::string()};
    });
    // Not a menu: the host sends Activate for a click instead of opening one.
    item.registerProperty("ItemIsMenu").onInterface(item_interface).withGetter([] { return false; });
    item.registerProperty("Menu").onInterface(item_interface).withGetter([] {
        return sdbus::ObjectPath("/NO_DBUSMENU");
    });

    const auto activate = [on_activate = std::move(on_activate)](std::int32_t x, std::int32_t y) {
        on_activate(x, y);
    };
    item.registerMethod("Activate").onInterface(item_interface).withInputParamNames("x", "y").implementedAs(activate);
    item.registerMethod("SecondaryActivate")
        .onInterface(item_interface)
        .withInputParamNames("x", "y")
        .implementedAs(activate);
    item.registerMethod("ContextMenu")
        .onInterface(item_interface)
        .withInputParamNames("x", "y")
        .implementedAs([](std::int32_t, std::int32_t) {});
    item.registerMethod("Scroll")
        .onInterface(item_interface)
        .withInputParamNames("delta", "orientation")
        .implementedAs([](std::int32_t, const std::string&) {});
    item.finishRegistration();
}

}  // namespace

// Everything the item holds on the bus. Torn down after the loop thread has stopped, in reverse
// order of creation: the match and the proxies, the item, the name, then the connection.
struct Tray::Bus {
    std::string name;
    OnChange on_change;
    std::atomic<bool> in_panel{false};
    std::atomic<unsigned> watcher_changes{0};  // each coming or going of a watcher
    std::unique_ptr<sdbus::IConnection> connection;
    bool name_taken = false;
    std::unique_ptr<sdbus::IObject> item;
    std::unique_ptr<sdbus::IProxy> watcher;
    sdbus::Slot watcher_owner;

    ~Bus() {
        if (!connection) return;
        try {
            connection->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
        watcher_owner.reset();
        watcher.reset();
        item.reset();
        if (name_taken) {
            try {
                connection->releaseName(name);
            } catch (const sdbus::Error&) {
                // Closing the connection releases it as well.
            }
        }
    }

    // A watcher that came (back) has not heard of us. Asynchronous: this runs on the loop thread,
    // and the watcher may ask for our properties before it answers.
    void register_again() {
        watcher->callMethodAsync("RegisterStatusNotifierItem")
            .onInterface(watcher_interface)
            .withArguments(name)
            .uponReplyInvoke([this](const sdbus::Error* e) { set_in_panel(e == nullptr); });
    }

    void set_in_panel(bool now) {
        if (in_panel.exchange(now) != now && on_change) on_change();
    }
};

Tray::Tray(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}

Tray::~Tray() = default;

const std::string& Tray::bus_name() const { return bus_->name; }

bool Tray::in_panel() const { return bus_->in_panel.load(); }

Result<std::unique_ptr<Tray>> Tray::create(OnActivate on_activate, OnChange on_change, std::string icon_name) {
    assert(on_activate);
    auto bus = std::make_unique<Bus>();
    bus->name = next_item_name();
    bus->on_change = std::move(on_change);
    try {
        bus->connection = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        return bus_error("No session bus", e);
    }
    try {
        bus->connection->requestName(bus->name);
        bus->name_taken = true;
    } catch (const sdbus::Error& e) {
        return bus_error("Cannot take the bus name " + bus->name, e);
    }
    try {
        bus->item = sdbus::createObject(*bus->connection, item_path);
        serve_item(*bus->item, std::move(on_activate), icon_pixmap(), icon_name);

        Bus* b = bus.get();
        bus->watcher_owner = bus->connection->addMatch(watcher_owner_rule, [b](sdbus::Message& m) {
            std::string watched, old_owner, new_owner;
            try {
                m >> watched >> old_owner >> new_owner;
                ++b->watcher_changes;
                if (new_owner.empty())
                    b->set_in_panel(false);
                else
                    b->register_again();
            } catch (const sdbus::Error&) {
            }
        });
        bus->watcher = sdbus::createProxy(*bus->connection, watcher_name, watcher_path);

        bool watched = false;
        sdbus::createProxy(*bus->connection, dbus_name, dbus_path)
            ->callMethod("NameHasOwner")
            .onInterface(dbus_name)
            .withArguments(std::string(watcher_name))
            .storeResultsTo(watched);
        // From here on the item answers the watcher and the host, which may ask before the
        // registration below has returned; a watcher that appears later is told by the match.
        bus->connection->enterEventLoopAsync();
        if (!watched) return std::unique_ptr<Tray>(new Tray(std::move(bus)));
    } catch (const sdbus::Error& e) {
        return bus_error("Cannot serve the tray icon", e);
    }
    const unsigned before = bus->watcher_changes.load();
    try {
        bus->watcher->callMethod("RegisterStatusNotifierItem")
            .onInterface(watcher_interface)
            .withArguments(bus->name);
    } catch (const sdbus::Error& e) {
        return bus_error("The status notifier watcher refused the icon", e);
    }
    // Unless a watcher came or went meanwhile: then the bus thread has said where the icon is.
    if (bus->watcher_changes.load() == before) bus->set_in_panel(true);
    return std::unique_ptr<Tray>(new Tray(std::move(bus)));
}

}  // namespace quillotone::ui
