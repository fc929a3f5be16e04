// The tray icon: a StatusNotifierItem on the D-Bus session bus, registered with the panel's
// StatusNotifierWatcher whenever one is there (at sign-in the panel often starts after us, and it
// may restart), whose clicks reach the window as screen points. Created and destroyed on the main thread; the D-Bus traffic runs on a thread
// of its own, which is where the click callback is called. Not real-time safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "ui/tray/icon.hpp"

namespace quillotone::ui {

class Tray {
public:
    // Called on the D-Bus thread with the click's screen point (as the panel reports it, before
    // anchor_for_click) for a primary or middle click on the icon. It must only queue the point
    // and wake the window (glfwPostEmptyEvent): it holds up every other D-Bus message meanwhile.
    using OnActivate = std::function<void(int x, int y)>;
    // Called on the D-Bus thread when the icon joins or leaves the panel; the same rules apply.
    using OnChange = std::function<void()>;

    // Serves the icon: connects to the session bus (DBUS_SESSION_BUS_ADDRESS), takes the name
    // org.kde.StatusNotifierItem-<pid>-<n>, serves the item and registers it with the watcher if
    // one is there, else with the first that appears. Fails when there is no session bus, or when
    // a watcher refuses the item; nothing is left on the bus then. `icon_name` is the themed icon
    // that hosts prefer to the pixmap (installed_icon_name()), or empty.
    static Result<std::unique_ptr<Tray>> create(OnActivate on_activate, OnChange on_change = {},
                                                std::string icon_name = "");

    // Stops the D-Bus thread (waiting for a click callback in progress) and leaves the bus: the
    // icon disappears from the panel.
    ~Tray();

    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The item's well-known bus name, as registered with the watcher.
    const std::string& bus_name() const;

    // True while a watcher has the icon: the panel shows it and its clicks arrive. Any thread.
    bool in_panel() const;

    // Why the icon is not in the panel (no watcher on the bus), for the window's notice, in words
    // a user knows.
    static constexpr const char* no_watcher_text = "No panel with a system tray is running";

private:
    struct Bus;
    explicit Tray(std::unique_ptr<Bus> bus);

    std::unique_ptr<Bus> bus_;
};

}  // namespace quillotone::ui
