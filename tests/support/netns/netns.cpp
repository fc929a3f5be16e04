#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "process.hpp"

namespace quillotone::testing {
namespace {

void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    auto r = run_process(args);
    if (r.exit_code != 0) {
        std::string cmd;
        for (auto& a : args) cmd += a + " ";
        throw std::runtime_error("failed: " + cmd + ": " + r.err);
    }
}

}  // namespace

std::vector<std::string> Host::exec(std::vector<std::string> command) const {
    if (netns.empty()) return command;
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", netns};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// Root alone may not be enough, for instance in a container, so a namespace is really made and
// deleted again. The variable counts as soon as it is set, even to 0.
bool Network::available() {
    if (std::getenv("QUILLOTONE_TEST_LOOPBACK") || ::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0) return false;
    std::string name = "qtprobe" + std::to_string(::getpid());
    auto made = run_process({"/usr/sbin/ip", "netns", "add", name});
    run_process({"/usr/sbin/ip", "netns", "del", name});
    return made.exit_code == 0;
}

Network::Network(const std::string& tag) : prefix_(tag + std::to_string(::getpid() % 100000)) {
    if (!available()) {
        loopback_ = true;
        return;
    }
    bridge_ = prefix_ + "b";
    ip({"netns", "add", bridge_});
    namespaces_.push_back(bridge_);
    ip({"-n", bridge_, "link", "add", "br0", "type", "bridge"});
    ip({"-n", bridge_, "link", "set", "br0", "up"});
}

Network::~Network() {
    // Deleting a namespace removes its ends of the veth pairs, and with them the pairs.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
        run_process({"/usr/sbin/ip", "netns", "del", *it});
}

Host Network::add_host(const std::string& address, bool default_route) {
    if (loopback_) return Host{"", "127.0.0.1"};
    int n = hosts_++;
    Host h;
    h.netns = prefix_ + "h" + std::to_string(n);
    auto slash = address.find('/');
    h.ip = address.substr(0, slash);
    std::string cidr = slash == std::string::npos ? address + "/24" : address;
    std::string outer = "v" + prefix_ + "h" + std::to_string(n);
    if (outer.size() > 15) outer = outer.substr(outer.size() - 15);

    ip({"netns", "add", h.netns});
    namespaces_.push_back(h.netns);
    ip({"link", "add", outer, "type", "veth", "peer", "name", "eth0", "netns", h.netns});
    ip({"link", "set", outer, "netns", bridge_});
    ip({"-n", bridge_, "link", "set", outer, "master", "br0"});
    ip({"-n", bridge_, "link", "set", outer, "up"});
    ip({"-n", h.netns, "addr", "add", cidr, "broadcast", "+", "dev", "eth0"});  // as DHCP and link-local set it
    ip({"-n", h.netns, "link", "set", "eth0", "up"});
    ip({"-n", h.netns, "link", "set", "lo", "up"});
    // Everything on-link, so broadcasts to 255.255.255.255 leave and hosts of other subnets on the
    // same bridge (a "public" stranger) can still reach us.
    if (default_route) ip({"-n", h.netns, "route", "add", "default", "dev", "eth0"});
    return h;
}

InNamespace::InNamespace(const Host& host) {
    if (host.netns.empty()) return;
    // setns changes one thread only, so the namespace to return to is this thread's, not the main
    // thread's that /proc/self would give.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/var/run/netns/" + host.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        if (target >= 0) ::close(target);
        throw std::runtime_error("cannot enter namespace " + host.netns);
    }
    ::close(target);
}

// Must run on the thread that constructed it. On loopback original_ is still -1 and there is
// nothing to restore.
InNamespace::~InNamespace() {
    if (original_ >= 0) {
        (void)::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }
}

}  // namespace quillotone::testing
