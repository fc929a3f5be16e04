#include "activity/nearby_send.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "activity/sender_loop.hpp"
#include "base/hex.hpp"
#include "base/ip.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "net/nearby/nearby_discovery.hpp"
#include "state/settings.hpp"

namespace quillotone::activity {

namespace {

using namespace std::chrono_literals;
using net::nearby::Device;

constexpr auto discovery_retry = 600ms;
constexpr auto pick_wait = 100ms;
constexpr int pick_waits = 15;  // 1.5 s of waiting for a pick per pass
constexpr auto sender_poll = 20ms;  // how soon a stop reaches the attempt
// Addresses probed directly: the paired computer's last one and the latest given by hand. Each
// costs a discovery of its own (about 0.8 s) per pass, so they are few.
constexpr std::size_t max_hints = 3;

constexpr auto looker_interval = 3s;  // between discoveries while sending

void publish(const Run& run, NearbyList& nearby, std::vector<Device> devices, bool looking, Choice chosen = {}) {
    {
        auto list = nearby.lock();
        *list = Nearby{std::move(devices), looking, std::move(chosen)};
    }
    run.wake();
}

// While sending: the computers found and those sent to, to add or take out; none while the one
// sent to is the only one (the panel stays as for a single stream).
void publish_sending(const Run& run, NearbyList& nearby, std::vector<Device> found, const std::vector<Device>& sent_to,
                     const Choice& chosen) {
    for (const Device& d : sent_to) net::nearby::add_device(found, d);
    net::nearby::sort_devices(found);
    if (found.size() <= 1 && chosen.size() <= 1) return publish(run, nearby, {}, false);
    publish(run, nearby, std::move(found), false, chosen);
}

// The chosen computers among those found, in the order chosen.
std::vector<Device> present(const Choice& chosen, const std::vector<Device>& found) {
    std::vector<Device> devices;
    for (const net::PublicKey& key : chosen) {
        auto it = std::find_if(found.begin(), found.end(), [&](const Device& d) { return d.public_key == key; });
        if (it != found.end()) devices.push_back(*it);
    }
    return devices;
}

// The latest choice waiting, if any.
std::optional<Choice> latest(PickQueue& picks) {
    std::optional<Choice> last;
    Choice pick;
    while (picks.try_dequeue(pick)) last = std::move(pick);
    return last;
}

// The user's choice as the next start resumes it: the first as the paired computer, all of them
// in "targets" when there are several. The sender writes what it plays to as well (its "hint"
// too); this keeps the ones that are away. A failure is logged: the send goes on.
void remember(const Run& run, const std::filesystem::path& home, const Choice& chosen) {
    settings::Batch batch(home);
    Status done;
    if (chosen.empty()) {
        done = settings::remove(home, "target");
        if (done) done = settings::remove(home, "targets");
    } else if (done = batch.add("target", hex::encode(chosen.front())); done) {
        if (chosen.size() > 1) done = batch.add("targets", settings::targets_text(chosen));
        if (done) done = batch.commit();
        if (done && chosen.size() == 1) done = settings::remove(home, "targets");
    }
    if (!done) run.log("Cannot remember the computers chosen: " + done.error().report());
}

// Puts `ip` among the hints once, first or right after the first, keeping at most max_hints: the
// oldest given goes.
void add_hint(std::vector<IpAddress>& hints, const IpAddress& ip, bool after_first) {
    std::erase(hints, ip);
    hints.insert(after_first && !hints.empty() ? hints.begin() + 1 : hints.begin(), ip);
    if (hints.size() > max_hints) hints.resize(max_hints);
}

// Takes the addresses given since the last pass into the hints, after the paired computer's (the
// one waited for); the last one taken, if any.
std::optional<IpAddress> take_addresses(AddressQueue& addresses, std::vector<IpAddress>& hints, bool paired) {
    std::optional<IpAddress> last;
    IpAddress ip;
    while (addresses.try_dequeue(ip)) add_hint(hints, *(last = ip), paired);
    return last;
}

// The computers that answer the broadcast or a probe to one of the hints: a discovery per hint
// (each probes the broadcast addresses too), merged as one discovery merges its answers. Fails
// only when every discovery failed, with the first one's error.
Result<std::vector<Device>> discover(const Run& run, const std::vector<IpAddress>& hints) {
    if (hints.empty()) return net::nearby::discover(std::nullopt);
    std::vector<Device> devices;
    std::optional<Error> failed;
    bool answered = false;
    for (const IpAddress& hint : hints) {
        if (!run.running()) break;
        auto found = net::nearby::discover(hint);
        if (!found) {
            if (!failed) failed = found.error();
            continue;
        }
        answered = true;
        for (Device& d : *found) net::nearby::add_device(devices, std::move(d));
    }
    if (!answered && failed) return *failed;
    net::nearby::sort_devices(devices);
    return devices;
}

// Waits in slices for the run's stop, up to `total`; false when it stopped.
bool pause(const Run& run, std::chrono::milliseconds total) {
    for (auto slept = 0ms; slept < total; slept += 50ms) {
        if (!run.running()) return false;
        std::this_thread::sleep_for(50ms);
    }
    return run.running();
}

// Discovery on a thread of its own every few seconds while a send runs, so that a computer that
// comes online can join and the window can offer the others; stops with the send's run.
class Looker {
public:
    Looker(const Run& sender_run, std::vector<IpAddress> hints)
        : thread_(spawn([this, run = sender_run.clone(), hints = std::move(hints)] {
              while (pause(run, looker_interval)) {
                  auto found = discover(run, hints);
                  if (!found) continue;  // the send says what the network does
                  std::lock_guard lock(mutex_);
                  found_ = std::move(*found);
              }
          })) {}
    ~Looker() { thread_.join(); }
    Looker(const Looker&) = delete;
    Looker& operator=(const Looker&) = delete;

    std::optional<std::vector<Device>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(found_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<std::vector<Device>> found_;
    std::thread thread_;  // last: it starts once the rest is there
};

// One attempt to send to the chosen computers that answered (`devices`) on a thread of its own,
// stopped with the activity. Meanwhile a new choice, or a chosen computer that comes online,
// changes what it sends to; with none chosen it ends, successfully.
StreamEnd send_once(const Run& run, std::vector<Device> devices, Choice& chosen, const std::vector<Device>& found,
                    const std::filesystem::path& home, PickQueue& picks, NearbyList& nearby,
                    const std::vector<IpAddress>& hints) {
    const Run sender_run = run.with_own_flag();
    auto wanted = std::make_shared<WantedBox>(Wanted{devices, 0});
    std::atomic<bool> done{false};
    StreamEnd result;
    std::thread sender = spawn([&, first = devices] {
        try {
            result = send_to(sender_run, first, home, wanted);
        } catch (...) {
            result = Error("Sender stopped");
        }
        done = true;
    });
    std::vector<Device> known = found;  // the latest pass, for the keys chosen
    publish_sending(run, nearby, known, devices, chosen);
    {
        Looker looker(sender_run, hints);
        while (!done && run.running()) {
            bool changed = false;
            if (auto pass = looker.take()) {
                known = std::move(*pass);
                // What the sender rewrote leaves out the chosen ones that are away: put them back.
                if (chosen.size() > 1 && settings::read_raw(home, "targets") != settings::targets_text(chosen))
                    remember(run, home, chosen);
                changed = true;
            }
            if (auto pick = latest(picks)) {
                chosen = std::move(*pick);
                remember(run, home, chosen);
                changed = true;
            }
            if (chosen.empty()) break;
            if (changed) {
                // Those sent to stay known while a pass misses them.
                for (const Device& d : devices) net::nearby::add_device(known, d);
                if (auto now_wanted = present(chosen, known); now_wanted != devices) {
                    devices = std::move(now_wanted);
                    auto w = wanted->lock();
                    w->devices = devices;
                    ++w->changes;
                }
                publish_sending(run, nearby, known, devices, chosen);
            }
            std::this_thread::sleep_for(sender_poll);
        }
        sender_run.stop();
        sender.join();
    }
    return result;
}

}  // namespace

std::vector<std::string> device_labels(const std::vector<Device>& devices) {
    std::vector<std::string> names, addresses;
    for (const auto& d : devices) {
        names.push_back(d.name);
        addresses.push_back(d.ip().to_string());
    }
    return text::distinct_labels(names, addresses);
}

Status send_nearby(Run run, const std::filesystem::path& home, std::shared_ptr<NearbyList> nearby,
                   std::shared_ptr<PickQueue> picks, std::shared_ptr<AddressQueue> addresses) {
    auto remembered = settings::read_targets(home);
    if (!remembered) return remembered.error();
    Choice chosen(remembered->begin(), remembered->end());
    // Probed directly besides the broadcast: the paired computer's last address, then those given by hand.
    std::vector<IpAddress> hints;
    if (auto text = settings::read(home, "hint"))
        if (auto ip = IpAddress::parse(text::trim(*text))) hints.push_back(*ip);

    run.status(Phase::looking, "Looking for nearby computers…");
    publish(run, *nearby, {}, true, chosen);
    while (run.running()) {
        if (auto added = take_addresses(*addresses, hints, !chosen.empty()))
            run.status(Phase::looking, "Looking for " + added->to_string() + "…");
        auto found = discover(run, hints);
        if (!found) {
            // With the system's reason: the window tells a refusal (a firewall) from no network at all.
            run.status(Phase::looking, "Looking for computers · " + found.error().report());
            publish(run, *nearby, {}, true, chosen);
            for (auto waited = 0ms; waited < discovery_retry && addresses->size_approx() == 0; waited += pick_wait)
                if (!pause(run, pick_wait)) break;
            continue;
        }
        if (!run.running()) return {};

        // Those remembered that answer are taken; the rest join when they do.
        std::vector<Device> taken = present(chosen, *found);
        if (taken.empty()) {
            if (!chosen.empty()) {
                run.status(Phase::looking, chosen.size() == 1 ? "Waiting for your computer to come online"
                                                              : "Waiting for your computers to come online");
                publish(run, *nearby, {}, true, chosen);
            } else if (found->size() == 1) {
                taken = {found->front()};
                chosen = {found->front().public_key};
            } else {
                run.status(Phase::looking, found->empty() ? "Choose “Play sound here” on the other computer." : "Where should sound play?");
                publish(run, *nearby, *found, found->empty());
            }
        }

        // An address given by hand ends the wait: the next pass probes it at once.
        for (int i = 0; taken.empty() && i < pick_waits && addresses->size_approx() == 0; ++i) {
            if (!run.running()) return {};
            Choice pick;
            if (!picks->wait_dequeue_timed(pick, pick_wait)) continue;
            if (auto later = latest(*picks)) pick = std::move(*later);
            if (pick.empty()) {
                if (!chosen.empty()) remember(run, home, {});
                chosen.clear();
                continue;
            }
            // Only computers that answered in this pass, as they answered.
            if (auto picked = present(pick, *found); picked.size() == pick.size() && pick.size() <= max_receivers) {
                chosen = std::move(pick);
                taken = std::move(picked);
            }
        }
        if (taken.empty()) continue;

        add_hint(hints, taken.front().ip(), false);
        const StreamEnd sent = send_once(run, std::move(taken), chosen, *found, home, *picks, *nearby, hints);
        if (!run.running()) return {};
        if (!sent.status) {
            // Connecting again cannot bring the recording back: the user has to act.
            if (sent.cause == StreamEnd::Cause::capture) return sent.status;
            run.status(Phase::retrying, sent.status.error().report() + " · Retrying");
        }
        publish(run, *nearby, {}, true, chosen);
    }
    return {};
}

}  // namespace quillotone::activity
