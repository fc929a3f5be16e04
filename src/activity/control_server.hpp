// The receiver's side of remote settings: the receive loop offers each control request of the
// current stream (never waiting; a full queue of 4 drops it), and the control thread applies it to
// the run state and the settings and answers with the receiver's state, a few times a second per
// stream at the most (request_pacing.hpp). The thread lives as long as the ControlServer; dropping
// it closes the queue, discards what waits and joins the thread.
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
#include "activity/request_pacing.hpp"
#include "net/control/request.hpp"
#include "net/wire.hpp"
#include "platform/platform.hpp"

namespace quillotone::activity {

inline constexpr std::size_t request_queue_capacity = 4;

// The outputs list the control thread keeps between requests: read again only when the sound
// server announced that an output came or went since (the watch's count moved), or where nothing
// is announced, when it is a second old; never more than four times at once and four times a
// second after. A request for an output the list lacks is answered from it as it is.
struct OutputsCache {
    std::vector<platform::Output> outputs;
    std::optional<Instant> taken;       // when it was read, or failed to be
    std::optional<std::uint64_t> seen;  // the watch's count it reflects; none without a watch or after a failure
};

// Applies a request to the run state and the settings next to its log. Returns the message for the
// sender, or nothing on success. With `save` later, the changes are heard at once and written to the
// settings later by the caller.
std::optional<std::string> apply(const Run& run, const OutputsCache& cache, const control::RequestBody& request,
                                 Save save = Save::now);

// What a reply says of the receiver's own situation when the request itself went well: that its
// output is missing; nothing otherwise.
inline std::optional<std::string> phase_message(Phase phase) {
    if (phase == Phase::waiting_for_output) return "Waiting for the selected speaker";
    return std::nullopt;
}

class ControlServer {
public:
    // Starts the control thread with its own handle on the receive socket.
    ControlServer(Run run, UdpSocket socket);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Called by the receive loop; never waits for the control thread. False when the request was
    // dropped (the queue full, or the server closing).
    bool enqueue(const Endpoint& peer, const CipherKey& key, const net::Nonce& nonce, const control::RequestBody& body,
                 Instant received);

private:
    void serve();
    // False when closed; `out` is empty when `until` passed without a request (none: no limit).
    bool take(std::optional<ControlRequest>& out, std::optional<Instant> until);
    void handle(ControlRequest& request);
    // Reads the outputs again when the cache is stale and the allowance lets it; the message when
    // that failed.
    std::optional<std::string> refresh_outputs();
    // Writes the run's output and volume to the settings; false (and still unsaved) on a failure.
    bool save();

    Run run_;
    UdpSocket socket_;
    OutputsCache cache_;
    std::unique_ptr<platform::OutputWatch> watch_;  // none until the first listing, or where nothing is announced
    RateBucket<4, 250'000> listings_;
    RequestPacing pacing_;
    Instant save_at_{};  // when a change heard but not saved is written: a pause after the last request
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
