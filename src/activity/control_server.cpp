#include "activity/control_server.hpp"

#include <algorithm>

#include "base/spawn.hpp"
#include "state/changes.hpp"
#include "state/settings.hpp"
#include "net/control/reply.hpp"
#include "net/control/token.hpp"

namespace quillotone::activity {

using namespace control;
namespace {

constexpr auto max_age = std::chrono::milliseconds(1000);
// How long the requests pause before a volume heard but not saved is written.
constexpr auto save_pause = std::chrono::milliseconds(1000);
// Where the sound server announces no output changes, how old the list may grow.
constexpr auto unannounced_refresh = std::chrono::milliseconds(1000);

// Exactly 1000 ms still passes.
bool too_old(const ControlRequest& r) { return now() - r.received > max_age; }

// Whether the request asks for a volume or an output other than the receiver's now.
bool changes(const Run& run, const RequestBody& request) {
    if (request.volume && *request.volume != *run.volume().lock()) return true;
    auto wanted = request.output_token();
    return wanted && *wanted != token(*run.output().lock());
}

// The outputs a reply names: the list's first ones, the selected output among them even when it
// comes later in the list, in the list's order.
std::vector<OutputEntry> reply_outputs(const std::vector<platform::Output>& outputs, const std::string& selection) {
    std::vector<OutputEntry> out;
    const std::size_t n = std::min(outputs.size(), reply_max_outputs);
    for (std::size_t i = 0; i < n; ++i) out.push_back({token(outputs[i].id), outputs[i].name});
    if (outputs.size() > n && !selection.empty()) {
        auto it = std::find_if(outputs.begin() + static_cast<std::ptrdiff_t>(n), outputs.end(),
                               [&](const platform::Output& o) { return o.id == selection; });
        if (it != outputs.end()) out.back() = {token(it->id), it->name};
    }
    return out;
}

}  // namespace

// The output goes first: if it fails, the volume stays untouched, but a volume that fails does not
// undo an output already changed.
std::optional<std::string> apply(const Run& run, const OutputsCache& cache, const RequestBody& request,
                                 Save save) {
    if (auto wanted = request.output_token()) {
        std::string selection;
        if (!wanted->empty()) {
            auto it = std::find_if(cache.outputs.begin(), cache.outputs.end(),
                                   [&](const platform::Output& o) { return token(o.id) == *wanted; });
            if (it == cache.outputs.end()) return "Speaker unavailable";
            selection = it->id;
        }
        if (!change_output(run.home(), &run, selection, save)) return "Couldn’t save receiver settings";
    }
    if (request.volume) {
        if (*request.volume > 200) return "Invalid volume";
        // The value is copied and the lock released within this statement, so it is not held
        // during change_volume.
        const std::uint16_t current = *run.volume().lock();
        if (current != *request.volume && !change_volume(run.home(), &run, *request.volume, save))
            return "Couldn’t save receiver settings";
    }
    return std::nullopt;
}

ControlServer::ControlServer(Run run, UdpSocket socket) : run_(std::move(run)), socket_(std::move(socket)) {
    // Started in the body, once the members that serve uses are initialised.
    thread_ = spawn([this] { serve(); });
}

ControlServer::~ControlServer() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Requests still waiting are never taken, so their keys are wiped here. With head_ 3 and
        // count_ 2, the slots are 3 and 0.
        for (std::size_t i = 0; i < count_; ++i) queue_[(head_ + i) % queue_.size()].key.wipe();
        count_ = 0;
    }
    ready_.notify_all();
    thread_.join();
}

bool ControlServer::enqueue(const Endpoint& peer, const CipherKey& key, const net::Nonce& nonce, const RequestBody& body,
                            Instant received) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || count_ == queue_.size()) return false;
        ControlRequest& slot = queue_[(head_ + count_) % queue_.size()];
        slot.body = body;
        slot.received = received;
        slot.peer = peer;
        slot.nonce = nonce;
        slot.key = key;
        ++count_;
    }
    ready_.notify_one();
    return true;
}

bool ControlServer::take(std::optional<ControlRequest>& out, std::optional<Instant> until) {
    std::unique_lock lock(mutex_);
    out.reset();
    const auto ready = [&] { return closed_ || count_ > 0; };
    if (!until)
        ready_.wait(lock, ready);
    else if (!ready_.wait_until(lock, *until, ready))
        return true;
    if (closed_) return false;
    ControlRequest& slot = queue_[head_];
    out = slot;
    slot.key.wipe();
    head_ = (head_ + 1) % queue_.size();
    --count_;
    return true;
}

void ControlServer::serve() {
    std::optional<ControlRequest> request;
    for (;;) {
        // Awake for the next request, the waiting request's turn, or a pause long enough to save.
        std::optional<Instant> until = pacing_.due();
        if (unsaved_) until = std::min(until.value_or(Instant::max()), save_at_);
        if (!take(request, until)) break;
        if (request) {
            save_at_ = now() + save_pause;
            if (run_.running() && !too_old(*request) &&
                pacing_.offer(*request, changes(run_, request->body), now()) == RequestPacing::Verdict::answer)
                handle(*request);
            request->key.wipe();
        }
        if (auto due = pacing_.take_due(now())) {
            handle(*due);
            due->key.wipe();
        }
        // A write that failed is tried again after another pause.
        if (unsaved_ && now() >= save_at_ && !save()) save_at_ = now() + save_pause;
    }
    if (unsaved_) (void)save();
}

std::optional<std::string> ControlServer::refresh_outputs() {
    const Instant t = now();
    if (watch_ && !watch_->live()) watch_.reset();
    const bool stale = !cache_.taken || (watch_ ? cache_.seen != watch_->changes() : t - *cache_.taken >= unannounced_refresh);
    if (!stale || !listings_.allow(t)) return std::nullopt;
    // Watching before listing: a change made meanwhile moves the count past what the list shows.
    if (!watch_)
        if (auto w = platform::watch_outputs()) watch_ = std::move(*w);
    const std::optional<std::uint64_t> seen = watch_ ? std::optional(watch_->changes()) : std::nullopt;
    auto fresh = platform::named_outputs();
    cache_.taken = t;
    if (!fresh) {
        cache_.outputs.clear();
        cache_.seen.reset();
        return "Couldn’t list speakers";
    }
    cache_.outputs = std::move(fresh).value();
    cache_.seen = seen;
    return std::nullopt;
}

bool ControlServer::save() {
    // The files only: the run already plays these values, and the window may change them meanwhile.
    const std::string output = *run_.output().lock();
    const std::uint16_t volume = *run_.volume().lock();
    // Both or neither: a full disk leaves the pair as it was, to be written again later.
    settings::Batch batch(run_.home());
    unsaved_ = !batch.add("output", output) || !batch.add("volume", std::to_string(volume)) || !batch.commit();
    return !unsaved_;
}

void ControlServer::handle(ControlRequest& request) {
    if (!run_.running() || too_old(request)) return;

    std::optional<std::string> message = refresh_outputs();
    if (!run_.running() || too_old(request)) return;

    // Only a request that changes a setting, or finds one waiting to be written, takes a write from
    // the allowance; a refresh is always answered.
    const bool changes = request.body.volume || request.body.output_token();
    const bool may_write = (changes || unsaved_) && writes_.allow(now());
    const Save when = !changes || may_write ? Save::now : Save::later;
    if (auto failed = apply(run_, cache_, request.body, when)) message = failed;
    if (when == Save::later)
        unsaved_ = true;
    else if (unsaved_ && may_write)
        (void)save();
    if (!message) message = phase_message(run_.phase());

    Reply reply;
    reply.volume = *run_.volume().lock();
    const std::string selection = *run_.output().lock();
    reply.output = token(selection);
    reply.outputs = reply_outputs(cache_.outputs, selection);
    reply.message = message.value_or("");
    // At most reply_max_size bytes (reply.hpp); one too large for a datagram would not be sent.
    auto datagram = seal_reply(request.key, request.nonce, write_reply(reply));
    if (datagram) (void)socket_.send_to(*datagram, request.peer);
}

}  // namespace quillotone::activity
