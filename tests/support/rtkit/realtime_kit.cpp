/*
 * Brings up a private message bus, then polkitd, then rtkit-daemon, all from the constructor and
 * strictly in that order, because each one needs those before it. A temporary folder holds the bus
 * configuration, the polkit rule, the socket and the logs. After each start the constructor polls
 * until the daemon can be reached, and throws with the collected logs if it runs out of time.
 */
#include "realtime_kit.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quillotone::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* rtkit_daemon = "/usr/libexec/rtkit-daemon";
constexpr const char* polkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* rules_dir = "/etc/polkit-1/rules.d";

// Anyone may own any name and call anything: the daemons' own checks are what the tests are about.
constexpr const char* bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// Answers for this one action only; for others the function returns nothing and polkit decides as
// it would without it.
constexpr const char* grant_rule = R"(polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.RealtimeKit1.acquire-real-time") return polkit.Result.YES;
});
)";

void write(const fs::path& path, const std::string& text) {
    // A failed open also leaves the stream in a failed state, so the single check after writing
    // covers both.
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Whether `name` answers a property read on the bus.
bool answers(const std::string& address, const std::string& name, const std::string& object,
             const std::string& interface, const std::string& property) {
    // Only the address is quoted, so the other arguments must be plain words without spaces or
    // shell characters.
    const std::string command = "busctl --address='" + address + "' get-property " + name + " " + object + " " +
                                interface + " " + property + " >/dev/null 2>&1";
    // An unowned name, a refused read and a failure to run busctl all count as no answer yet,
    // which suits a caller that polls.
    return std::system(command.c_str()) == 0;
}

}  // namespace

// Meant to be asked before constructing; it reports the first obstacle it finds.
std::optional<std::string> RealtimeKit::unavailable() {
    if (::geteuid() != 0) return "needs root: rtkit-daemon and polkitd start as root";
    for (const char* path : {"/usr/bin/dbus-daemon", "/usr/bin/busctl", "/usr/bin/unshare", rtkit_daemon, polkitd})
        if (!fs::exists(path)) return std::string(path) + " is not installed";
    // A bind mount needs an existing folder to cover, so this one must be there even if it is
    // empty.
    if (!fs::is_directory(rules_dir)) return std::string(rules_dir) + " is missing";
    return std::nullopt;
}

RealtimeKit::RealtimeKit() {
    const fs::path dir = dir_.path();
    // An unprivileged client reaches the bus's socket in here.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const fs::path socket = dir / "system_bus_socket";
    std::string config = bus_config;
    // 8 is the length of the @SOCKET@ placeholder.
    config.replace(config.find("@SOCKET@"), 8, socket.string());
    write(dir / "bus.conf", config);
    // The rule gets a folder of its own because the whole folder is mounted over rules_dir, hiding
    // the machine's rules there from this polkitd. The shell receives the path as $0, and private
    // propagation keeps the mount out of the rest of the system.
    fs::create_directories(dir / "rules");
    write(dir / "rules" / "50-realtime.rules", grant_rule);

    // With --nofork the started process remains the daemon itself, and --nopidfile keeps it from
    // writing a pid file.
    daemons_.emplace_back(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(),
                                                   "--nofork", "--nopidfile"},
                          Child::Env{}, "", (dir / "dbus.log").string());
    // The socket's appearance in the folder is the sign that the bus is up; nothing can ask it for
    // a property before that.
    if (!eventually([&] { return fs::exists(socket); }, 5s)) throw std::runtime_error("no system bus:\n" + logs());
    address_ = "unix:path=" + socket.string();
    // Points both later daemons at this bus instead of the machine's own.
    const Child::Env env{{"DBUS_SYSTEM_BUS_ADDRESS", address_}};

    // polkitd reads rules only from fixed folders: ours is mounted over one, for polkitd alone.
    daemons_.emplace_back(std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                                   std::string("mount --bind \"$0\" ") + rules_dir + " && exec " + polkitd +
                                                       " --no-debug",
                                                   (dir / "rules").string()},
                          env, "", (dir / "polkit.log").string());
    // The bus configuration names no service folders, so the bus cannot start a daemon on request:
    // an answer means the one launched above is running. rtkit-daemon asks polkit for permission,
    // hence the wait before starting it.
    if (!eventually([&] { return answers(address_, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                         "org.freedesktop.PolicyKit1.Authority", "BackendName"); },
                    10s))
        throw std::runtime_error("polkitd did not come up:\n" + logs());

    // rtkit-daemon limits the size of the files it writes to nothing: its messages go nowhere.
    daemons_.emplace_back(std::vector<std::string>{rtkit_daemon, "--no-canary"}, env, "", "/dev/null");
    // A readable property shows that the daemon has taken its name and serves requests, so clients
    // can call it once the constructor returns.
    if (!eventually([&] { return answers(address_, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                         "org.freedesktop.RealtimeKit1", "MaxRealtimePriority"); },
                    10s))
        throw std::runtime_error("rtkit-daemon did not come up:\n" + logs());
}

std::string RealtimeKit::logs() const {
    std::string out;
    // rtkit-daemon has no log to read. A log that does not exist yet reads as empty, so this also
    // works when the bus itself failed to start.
    for (const char* name : {"dbus", "polkit"}) {
        std::ifstream in(fs::path(dir_.path()) / (std::string(name) + ".log"));
        out += std::string("== ") + name + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

}  // namespace quillotone::testing
