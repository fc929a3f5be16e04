// Simulated computers on one machine: network namespaces on a private bridge, each with its own
// address, for tests of what crosses a network. Needs root and iproute2; where they cannot be made
// (`available()` is false) every host is this machine on 127.0.0.1, and `loopback()` says so, so
// tests that need distinct addresses can skip. QUILLOTONE_TEST_LOOPBACK=1 forces that fallback.
#pragma once

#include <string>
#include <vector>

namespace quillotone::testing {

struct Host {
    std::string netns;  // namespace name, for `ip netns exec`; empty on loopback
    std::string ip;     // its address, e.g. "10.77.0.1"

    // argv prefix that runs a command inside this host.
    std::vector<std::string> exec(std::vector<std::string> command) const;
};

class Network {
public:
    // Namespaces are named after `tag` and this process id, so parallel test runs do not collide.
    explicit Network(const std::string& tag);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // A host on the bridge with address `ip` (prefix /24 unless the text carries one). Without
    // `default_route` it has only its subnet's route, as on a direct cable or a LAN with no router.
    Host add_host(const std::string& ip, bool default_route = true);

    static bool available();
    bool loopback() const { return loopback_; }

private:
    bool loopback_ = false;
    std::string prefix_;
    std::string bridge_;
    std::vector<std::string> namespaces_;
    int hosts_ = 0;
};

// One simulated computer alone on a network of its own, for a suite of tests that binds the
// well-known port or broadcasts: made in SetUpTestSuite, dropped in TearDownTestSuite.
struct LoneHost {
    LoneHost(const std::string& tag, const std::string& ip) : net(tag), host(net.add_host(ip)) {}
    Network net;
    Host host;
};

// Moves the calling thread (and threads it starts afterwards) into a host's namespace until dropped.
class InNamespace {
public:
    explicit InNamespace(const Host& host);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

private:
    int original_ = -1;
};

}  // namespace quillotone::testing
