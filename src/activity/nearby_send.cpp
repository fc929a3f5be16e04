#include "activity/nearby_send.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "activity/sender_loop.hpp"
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

void publish(const Run& run, NearbyList& nearby, std::vector<Device> devices, bool looking) {
    {
        auto list = nearby.lock();
        *list = Nearby{std::move(devices), looking};
    }
    run.wake();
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

// One attempt to send to `device` on a thread of its own, stopped with the activity.
StreamEnd send_once(const Run& run, const Device& device, const std::filesystem::path& home) {
    const Run sender_run = run.with_own_flag();
    std::atomic<bool> done{false};
    StreamEnd result;
    std::thread sender = spawn([&] {
        try {
            result = send_to(sender_run, device, home);
        } catch (...) {
            result = Error("Sender stopped");
        }
        done = true;
    });
    while (!done && run.running()) std::this_thread::sleep_for(sender_poll);
    sender_run.stop();
    sender.join();
    return result;
}

}  // namespace

std::vector<std::string> device_labels(const std::vector<Device>& devices) {
    // Two names that ICU finds confusable ("Iiving room" and "living room", or two that differ only
    // in invisible characters or in which space they use) get their addresses, like any two that
    // are the same; so do two whose shown labels are the same text (invisible characters of
    // different kinds, both shown as U+FFFD).
    std::vector<std::string> names, skeletons;
    std::map<std::string, int> same_name, same_skeleton;
    for (const auto& d : devices) {
        ++same_name[names.emplace_back(text::shown(d.name))];
        ++same_skeleton[skeletons.emplace_back(text::skeleton(d.name))];
    }
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < devices.size(); ++i)
        labels.push_back(same_name[names[i]] > 1 || same_skeleton[skeletons[i]] > 1
                             ? names[i] + " (" + devices[i].ip().to_string() + ")"
                             : names[i]);
    return labels;
}

Status send_nearby(Run run, const std::filesystem::path& home, std::shared_ptr<NearbyList> nearby,
                   std::shared_ptr<PickQueue> picks, std::shared_ptr<AddressQueue> addresses) {
    auto target_setting = settings::read_target(home);
    if (!target_setting) return target_setting.error();
    std::optional<net::PublicKey> target;
    if (*target_setting) {
        target.emplace();
        std::copy((*target_setting)->begin(), (*target_setting)->end(), target->begin());
    }
    // Probed directly besides the broadcast: the paired computer's last address, then those given by hand.
    std::vector<IpAddress> hints;
    if (auto text = settings::read(home, "hint"))
        if (auto ip = IpAddress::parse(text::trim(*text))) hints.push_back(*ip);

    run.status(Phase::looking, "Looking for nearby computers…");
    publish(run, *nearby, {}, true);
    while (run.running()) {
        if (auto added = take_addresses(*addresses, hints, target.has_value()))
            run.status(Phase::looking, "Looking for " + added->to_string() + "…");
        auto found = discover(run, hints);
        if (!found) {
            // With the system's reason: the window tells a refusal (a firewall) from no network at all.
            run.status(Phase::looking, "Looking for computers · " + found.error().report());
            publish(run, *nearby, {}, true);
            for (auto waited = 0ms; waited < discovery_retry && addresses->size_approx() == 0; waited += pick_wait)
                if (!pause(run, pick_wait)) break;
            continue;
        }
        if (!run.running()) return {};

        std::optional<Device> taken;
        if (target) {
            auto it = std::find_if(found->begin(), found->end(), [&](const Device& d) { return d.public_key == *target; });
            if (it != found->end()) {
                taken = *it;
            } else {
                run.status(Phase::looking, "Waiting for your computer to come online");
                publish(run, *nearby, {}, true);
            }
        } else if (found->size() == 1) {
            taken = found->front();
        } else {
            run.status(Phase::looking, found->empty() ? "Choose “Play sound here” on the other computer." : "Where should sound play?");
            publish(run, *nearby, *found, found->empty());
        }

        // An address given by hand ends the wait: the next pass probes it at once.
        for (int i = 0; !taken && i < pick_waits && addresses->size_approx() == 0; ++i) {
            if (!run.running()) return {};
            Device pick;
            if (!picks->wait_dequeue_timed(pick, pick_wait)) continue;
            // Only a computer that answered in this pass, exactly as it answered.
            if (std::find(found->begin(), found->end(), pick) != found->end()) taken = std::move(pick);
        }
        if (!taken) continue;

        publish(run, *nearby, {}, false);
        target = taken->public_key;
        add_hint(hints, taken->ip(), false);
        const StreamEnd sent = send_once(run, *taken, home);
        if (!run.running()) return {};
        if (!sent.status) {
            // Connecting again cannot bring the recording back: the user has to act.
            if (sent.cause == StreamEnd::Cause::capture) return sent.status;
            run.status(Phase::retrying, sent.status.error().report() + " · Retrying");
        }
    }
    return {};
}

}  // namespace quillotone::activity
