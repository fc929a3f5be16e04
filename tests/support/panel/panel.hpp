// A desktop panel's side of tray icons, for tests: a private session bus (a dbus-daemon of our
// own, made this process's session bus while it lives), a fake StatusNotifierWatcher that records
// registrations, and a host that reads items and clicks them. Test thread; the watcher answers on
// a thread of its own.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillotone::testing {

inline constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
inline constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* item_interface = "org.kde.StatusNotifierItem";

// Sets DBUS_SESSION_BUS_ADDRESS while it lives, and puts back what was there before.
class ScopedBusAddress {
public:
    explicit ScopedBusAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedBusAddress() {
        if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ScopedBusAddress(const ScopedBusAddress&) = delete;
    ScopedBusAddress& operator=(const ScopedBusAddress&) = delete;

private:
    std::optional<std::string> saved_;
};

// A dbus-daemon of our own, made the session bus of this process while it lives.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (out == nullptr) return;
        char address[1024]{};
        char pid[32]{};
        const bool read = std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out);
        ::pclose(out);
        if (!read) return;
        pid_ = std::atoi(pid);
        std::string bus_address(address);
        bus_address.erase(bus_address.find_last_not_of('\n') + 1);
        address_.emplace(bus_address);
    }
    ~PrivateSessionBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool running() const { return pid_ > 0 && address_; }
    // The bus's address, for child processes.
    std::string address() const {
        const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return a ? a : "";
    }

private:
    int pid_ = 0;
    std::optional<ScopedBusAddress> address_;
};

// The panel's registry of tray items: takes the watcher's name and records who registers what.
class FakeWatcher {
public:
    struct Registration {
        std::string service;  // the argument: the item's bus name
        std::string sender;   // the unique name of the connection that called
    };

    FakeWatcher() : connection_(sdbus::createSessionBusConnection()) {
        object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
        object_->registerMethod("RegisterStatusNotifierItem")
            .onInterface(watcher_interface)
            .withInputParamNames("service")
            .implementedAs([this](const std::string& service) {
                std::lock_guard lock(mutex_);
                registrations_.push_back({service, object_->getCurrentlyProcessedMessage()->getSender()});
                arrived_.notify_all();
            });
        object_->finishRegistration();
        connection_->requestName(watcher_name);
        connection_->enterEventLoopAsync();
    }
    ~FakeWatcher() {
        connection_->leaveEventLoop();
        object_.reset();
    }

    // The n-th registration (from 0). The deadline only keeps a broken item from hanging the test.
    std::optional<Registration> registration(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return registrations_.size() > n; }))
            return std::nullopt;
        return registrations_[n];
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Registration> registrations_;
};

// The panel's host: reads the item and forwards clicks to it. Synchronous calls only.
class PanelHost {
public:
    PanelHost() : connection_(sdbus::createSessionBusConnection()) {}

    std::unique_ptr<sdbus::IProxy> item(const std::string& bus_name) {
        return sdbus::createProxy(*connection_, bus_name, "/StatusNotifierItem");
    }

    std::vector<std::string> names() {
        std::vector<std::string> names;
        bus()->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
        return names;
    }
    std::string owner(const std::string& name) {
        std::string owner;
        bus()->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owner);
        return owner;
    }

private:
    std::unique_ptr<sdbus::IProxy> bus() {
        return sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    }

    std::unique_ptr<sdbus::IConnection> connection_;
};

}  // namespace quillotone::testing
