// The tray icon: a StatusNotifierItem on the D-Bus session bus, registered with the panel's
// StatusNotifierWatcher (again whenever the watcher comes back), whose clicks reach the window
// as screen points. Created and destroyed on the main thread; the D-Bus traffic runs on a thread
// of its own, which is where the click callback is called. Not real-time safe.
#pragma once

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

    // Puts the icon in the panel: connects to the session bus (DBUS_SESSION_BUS_ADDRESS), takes
    // the name org.kde.StatusNotifierItem-<pid>-<n>, serves the item and registers it with the
    // watcher. Fails when there is no session bus or no watcher on it ("No status notifier
    // watcher on the session bus"), or when the watcher refuses the item; nothing is left on the
    // bus then. `bars` is the colour of the icon's bars (light ones suit most panels).
    static Result<std::unique_ptr<Tray>> create(OnActivate on_activate, Rgb bars = kBarsForDarkPanels);

    // Stops the D-Bus thread (waiting for a click callback in progress) and leaves the bus: the
    // icon disappears from the panel.
    ~Tray();

    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The item's well-known bus name, as registered with the watcher.
    const std::string& bus_name() const;

private:
    struct Bus;
    explicit Tray(std::unique_ptr<Bus> bus);

    std::unique_ptr<Bus> bus_;
};

}  // namespace quillotone::ui
