// The receiver's side of remote settings: the receive loop offers each control request of the
// current stream (never waiting; a full queue of 4 drops it), and the control thread applies it to
// the run state and the settings and answers with the receiver's state. The thread lives as long
// as the ControlServer; dropping it closes the queue, discards what waits and joins the thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/ip.hpp"
#include "base/secret.hpp"
#include "base/udp.hpp"
#include "base/rate.hpp"
#include "state/changes.hpp"
#include "state/run.hpp"
#include "net/control/request.hpp"
#include "net/wire.hpp"
#include "platform/platform.hpp"

namespace quillotone::activity {

inline constexpr std::size_t request_queue_capacity = 4;

struct ControlRequest {
    control::RequestBody body;
    Instant received;
    Endpoint peer;
    net::Nonce nonce;
    CipherKey key;  // wiped when the request is dropped
};

// The outputs list the control thread keeps between requests, and when it was taken.
struct OutputsCache {
    std::vector<platform::Output> outputs;
    std::optional<Instant> taken;
};

// Applies a request to the run state and the settings next to its log. Returns the message for the
// sender, or nothing on success. With `save` later, the changes are heard at once and written to the
// settings later by the caller.
std::optional<std::string> apply(const Run& run, const OutputsCache& cache, const control::RequestBody& request,
                                 Save save = Save::now);

class ControlServer {
public:
    // Starts the control thread with its own handle on the receive socket.
    ControlServer(Run run, UdpSocket socket);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Called by the receive loop; never waits for the control thread.
    void enqueue(const Endpoint& peer, const CipherKey& key, const net::Nonce& nonce, const control::RequestBody& body,
                 Instant received);

private:
    void serve();
    // False when closed; `out` is empty when `wait` passed without a request.
    bool take(std::optional<ControlRequest>& out, std::chrono::milliseconds wait);
    void handle(ControlRequest& request);
    // Writes the run's output and volume to the settings; false (and still unsaved) on a failure.
    bool save();

    Run run_;
    UdpSocket socket_;
    OutputsCache cache_;
    // Each change is a synced write: however fast a sender asks, the settings are written four
    // times a second at the most. A change beyond that is heard at once and saved when the requests
    // pause, when the next write is allowed or when the server closes.
    RateBucket<4, 250'000> writes_;
    bool unsaved_ = false;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::array<ControlRequest, request_queue_capacity> queue_;
    std::size_t head_ = 0, count_ = 0;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace quillotone::activity
