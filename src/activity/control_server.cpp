/*
 * Queues control requests in a small ring and works them off one at a time on a thread of its own.
 * The ring, its counters and closed_ are shared under mutex_, while cache_, writes_ and unsaved_
 * belong to the control thread and need no lock. Each request is checked for age, applied to the
 * run, and answered under the key and nonce it came with. Changes beyond the write allowance set
 * unsaved_, which a later request, a pause or closing settles.
 */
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

// Exactly 1000 ms still passes.
bool too_old(const ControlRequest& r) { return now() - r.received > max_age; }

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

void ControlServer::enqueue(const Endpoint& peer, const CipherKey& key, const net::Nonce& nonce, const RequestBody& body,
                     Instant received) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || count_ == queue_.size()) return;
        ControlRequest& slot = queue_[(head_ + count_) % queue_.size()];
        slot.body = body;
        slot.received = received;
        slot.peer = peer;
        slot.nonce = nonce;
        slot.key = key;
        ++count_;
    }
    ready_.notify_one();
}

bool ControlServer::take(std::optional<ControlRequest>& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    out.reset();
    // Running out of time is not closing: it returns true with `out` empty, which serve uses as
    // its cue to save.
    if (!ready_.wait_for(lock, wait, [&] { return closed_ || count_ > 0; })) return true;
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
    // A save that fails leaves unsaved_ set, so it is tried again after each further second
    // without requests.
    while (take(request, unsaved_ ? save_pause : std::chrono::milliseconds(60'000))) {
        if (request) {
            handle(*request);
            request->key.wipe();
        } else if (unsaved_) {
            (void)save();
        }
    }
    if (unsaved_) (void)save();
}

bool ControlServer::save() {
    // The files only: the run already plays these values, and the window may change them meanwhile.
    const std::string output = *run_.output().lock();
    const std::uint16_t volume = *run_.volume().lock();
    // If the output cannot be written, the volume is not tried; the next attempt writes both.
    unsaved_ = !settings::write(run_.home(), "output", output) || !settings::write(run_.home(), "volume", std::to_string(volume));
    return !unsaved_;
}

void ControlServer::handle(ControlRequest& request) {
    if (!run_.running() || too_old(request)) return;

    std::optional<std::string> message;
    auto wanted = request.body.output_token();
    // The cast drops fractions: a list 2.9 s old counts as 2 and is still used, one 3 s old is
    // not.
    bool usable = cache_.taken && std::chrono::duration_cast<std::chrono::seconds>(now() - *cache_.taken).count() <= 2;
    bool served = usable && (!wanted || wanted->empty() ||
                             std::any_of(cache_.outputs.begin(), cache_.outputs.end(),
                                         [&](const platform::Output& o) { return token(o.id) == *wanted; }));
    if (!served) {
        auto fresh = platform::named_outputs();
        if (fresh) {
            cache_.outputs = std::move(fresh).value();
            cache_.taken = now();
        } else {
            cache_.outputs.clear();
            message = "Couldn’t list speakers";
        }
    }
    // Listing the outputs takes time, so both tests are repeated before anything changes.
    if (!run_.running() || too_old(request)) return;

    // Only a request that changes a setting, or finds one waiting to be written, takes a write from
    // the allowance; a refresh is always answered.
    const bool changes = request.body.volume || request.body.output_token();
    const bool may_write = (changes || unsaved_) && writes_.allow(now());
    // A refresh gets Save::now although it writes nothing, so that it does not mark the settings
    // unsaved.
    const Save when = !changes || may_write ? Save::now : Save::later;
    if (auto failed = apply(run_, cache_, request.body, when)) message = failed;
    if (when == Save::later)
        unsaved_ = true;
    else if (unsaved_ && may_write)
        (void)save();
    if (!message && run_.status_starts_with("Waiting for output")) message = "Waiting for the selected speaker";

    // Read back from the run after applying, so the sender sees what is in force even when a
    // change failed.
    Reply reply;
    reply.volume = *run_.volume().lock();
    reply.output = token(*run_.output().lock());
    for (auto& o : cache_.outputs) reply.outputs.push_back({token(o.id), o.name});
    reply.message = message.value_or("");
    // A reply too large for one datagram is not sent at all.
    auto datagram = seal_reply(request.key, request.nonce, write_reply(reply));
    if (datagram) (void)socket_.send_to(*datagram, request.peer);
}

}  // namespace quillotone::activity
