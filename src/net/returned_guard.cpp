#include "net/returned_guard.hpp"

#include <algorithm>

namespace quillotone::net {

bool ReturnedGuard::socket_wakes(Instant now) {
    if (now - burst_start_ >= flood_window) {
        burst_start_ = now;
        burst_ = 0;
    }
    return burst_ < flood_burst;
}

bool ReturnedGuard::clock_request(std::uint64_t t1, Instant now) {
    if (t1 <= last_t1_ || !clock_answers_.allow(now)) return false;
    last_t1_ = t1;
    return true;
}

bool ReturnedGuard::repair_request(const Nonce& nonce) {
    if (std::find(recent_requests_.begin(), recent_requests_.end(), nonce) != recent_requests_.end()) return false;
    recent_requests_[next_request_] = nonce;
    next_request_ = (next_request_ + 1) % recent_requests_.size();
    return true;
}

}  // namespace quillotone::net
