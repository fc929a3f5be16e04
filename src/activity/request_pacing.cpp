#include "activity/request_pacing.hpp"

#include <algorithm>

namespace quillotone::activity {

namespace {

net::StreamId stream_of(const net::Nonce& nonce) {
    net::StreamId id;
    std::copy_n(nonce.begin(), id.size(), id.begin());
    return id;
}

void merge(ControlRequest& into, const ControlRequest& newer) {
    if (newer.body.volume) into.body.volume = newer.body.volume;
    if (newer.body.output != control::RequestBody::Output::keep) {
        into.body.output = newer.body.output;
        into.body.token = newer.body.token;
    }
    // Answered as the newest: the sender accepts only the reply to the request it sent last.
    into.received = newer.received;
    into.peer = newer.peer;
    into.nonce = newer.nonce;
    into.key = newer.key;
}

}  // namespace

RequestPacing::Verdict RequestPacing::offer(ControlRequest& request, bool changes, Instant at) {
    const net::StreamId stream = stream_of(request.nonce);
    if (stream_ != stream) {
        stream_ = stream;
        replies_ = Replies{};
        waiting_.reset();  // its key is wiped as it goes
    }
    if (waiting_) {
        merge(*waiting_, request);
        return Verdict::waits;
    }
    if (replies_.allow(at)) return Verdict::answer;
    if (!changes) {
        request.key.wipe();
        return Verdict::dropped;
    }
    waiting_ = request;
    return Verdict::waits;
}

std::optional<Instant> RequestPacing::due() const {
    if (!waiting_) return std::nullopt;
    return replies_.next_allowed();
}

std::optional<ControlRequest> RequestPacing::take_due(Instant at) {
    if (!waiting_ || !replies_.allow(at)) return std::nullopt;
    std::optional<ControlRequest> out = std::move(waiting_);
    waiting_.reset();
    return out;
}

}  // namespace quillotone::activity
