#include "activity/sender_loop.hpp"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/realtime.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "state/settings.hpp"
#include "net/input.hpp"
#include "net/key.hpp"
#include "net/link_timing.hpp"
#include "net/nearby/check_code.hpp"
#include "net/nearby/derive.hpp"
#include "platform/platform.hpp"

namespace quillotone::activity {

using namespace net;
namespace {

// The capture thread and what it ended with.
struct Capture {
    // The thread writes `crashed` and `result` without a lock, so they may be read only after the
    // join. `done` is atomic because the stream loop polls it meanwhile. The thread holds a
    // reference to this struct, which must outlive it.
    std::thread thread;
    std::atomic<bool> done{false};
    bool crashed = false;
    Status result;
};

// The nearby computers chosen are the ones the next send goes to: their keys ("targets", a line
// each) and the first one's key and address ("target", "hint", as a lone send has them), or none.
Status remember_targets(const Remember& remember) {
    settings::Batch batch(remember.home);
    const auto& first = remember.devices.front();
    if (auto w = batch.add("target", hex::encode(first.public_key)); !w) return w;
    if (auto w = batch.add("hint", first.ip().to_string()); !w) return w;
    std::string keys;
    for (const auto& d : remember.devices) keys += hex::encode(d.public_key) + "\n";
    if (auto w = batch.add("targets", keys); !w) return w;
    return batch.commit();
}

// Captures the system mix into `input` on a thread of its own until the run stops or capture
// fails; `capture.done` says when it has ended.
void start_capture(Capture& capture, const Run& run, std::shared_ptr<Input> input) {
    capture.thread = spawn([&capture, run_clone = run.clone(), input = std::move(input)]() mutable {
        try {
            platform::CaptureTarget target{
                [input](std::uint32_t rate) { input->set_source_rate(rate); },
                [input](const float* samples, std::size_t count, unsigned channels, Instant captured) {
                    input->capture(samples, count, channels, captured);
                }};
            input.reset();  // the target's copies own the adapter now
            capture.result = platform::capture([&run_clone] { return run_clone.running(); }, std::move(target));
        } catch (...) {
            capture.crashed = true;
        }
        capture.done = true;
    });
}

// The receivers' links, each in the slot of its remote client; an empty slot is free.
using Slots = std::array<std::unique_ptr<SenderLink>, max_receivers>;

template <class F>
void each(Slots& slots, F f) {
    for (auto& l : slots)
        if (l) f(*l);
}
std::size_t count(const Slots& slots) {
    return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](const auto& l) { return l != nullptr; }));
}
bool any_streaming(const Slots& slots) {
    return std::any_of(slots.begin(), slots.end(), [](const auto& l) { return l && l->phase() == SenderLink::Phase::streaming; });
}
bool all_given_up(const Slots& slots) {
    return std::all_of(slots.begin(), slots.end(), [](const auto& l) { return !l || l->given_up(); });
}

// The links' rows for the window, and a line for each receiver whose state changed while several
// play (a lone stream's state is the status line).
struct Rows {
    Party shown;
    std::array<std::optional<ReceiverState>, max_receivers> said;
    std::uint32_t logged_us = 0;
    std::vector<std::string> labelled_names, labelled_addresses, labels;

    void update(const Run& run, Slots& slots, CaptureTiming& timing, Instant t) {
        Party now;
        bool synced = false;
        const bool several = count(slots) > 1;
        std::vector<std::string> names, addresses;
        each(slots, [&](const SenderLink& l) {
            now.rows.push_back(l.row(t));
            names.push_back(l.target().name);
            addresses.push_back(l.target().address);
        });
        // Two rooms of the same name are told apart by their addresses, as the nearby list does;
        // worked out again only when the receivers change (it asks ICU of every name).
        if (names != labelled_names || addresses != labelled_addresses) {
            labels = text::distinct_labels(names, addresses);
            labelled_names = std::move(names);
            labelled_addresses = std::move(addresses);
        }
        for (std::size_t i = 0; i < now.rows.size(); ++i) now.rows[i].name = labels[i];
        std::array<bool, max_receivers> present{};
        for (ReceiverRow& r : now.rows) {
            present[r.slot] = true;
            synced = synced || r.state == ReceiverState::in_sync;
            auto& last = said[r.slot];
            if (!several || last == r.state || (!last && r.state == ReceiverState::joining)) continue;
            const bool first_play = (!last || *last == ReceiverState::joining) &&
                                    (r.state == ReceiverState::in_sync || r.state == ReceiverState::unscheduled);
            last = r.state;
            run.say(r.name + ": " + state_text(r));
            if (first_play && !r.code.empty()) run.say("Check code of " + r.name + ": " + r.code);
        }
        for (std::size_t i = 0; i < said.size(); ++i)
            if (!present[i]) said[i].reset();
        now.delay_us = synced ? timing.delays.delay_us(t) : 0;
        // D in the log as it moves by a tenth of a millisecond or more, for whoever times the rooms.
        if (several && now.delay_us != 0 && (now.delay_us > logged_us + 100 || now.delay_us + 100 < logged_us)) {
            logged_us = now.delay_us;
            char line[48];
            std::snprintf(line, sizeof line, "Delay %.1f ms", now.delay_us / 1000.0);
            run.log(line);
        }
        if (now == shown) return;
        if (auto party = run.party().try_lock()) {
            *party = now;
            shown = std::move(now);
        } else {
            return;
        }
        run.wake();
    }
};

// The status line, which receivers the sound goes to now, and the lone receiver's name and code.
void show_sending(const Run& run, Slots& slots) {
    std::size_t streaming = 0;
    const SenderLink* one = nullptr;
    const SenderLink* any = nullptr;
    each(slots, [&](const SenderLink& l) {
        any = &l;
        if (l.phase() == SenderLink::Phase::streaming) {
            ++streaming;
            one = &l;
        }
    });
    const bool lone = count(slots) == 1;
    const SenderLink* named = lone ? any : streaming == 1 ? one : nullptr;
    if (named)
        run.status(Phase::sending, "Sending to " + text::shown(named->target().name));
    else if (streaming == 0)
        run.status(Phase::retrying, "Computers unavailable · Retrying");
    else
        run.status(Phase::sending, "Sending to " + std::to_string(streaming) + " computers");
    // The name and code of a lone receiver, for the panel as a lone stream always had them.
    const std::string code = lone ? any->target().code : std::string();
    const std::string name = lone ? text::shown(any->target().name) : std::string();
    if (auto c = run.peer_code().try_lock(); c && *c != code) *c = code;
    if (auto n = run.peer_name().try_lock(); n && *n != name) *n = name;
}

// One D for all: the largest that a receiver playing on the schedule needs, leaving out those that
// need more than any D may be (they play on their own).
void choose_delay(Slots& slots, CaptureTiming& timing, Instant t) {
    bool told = false;
    each(slots, [&](SenderLink& l) { told = l.new_word() || told; });
    if (!told) return;
    std::uint32_t need = 0;
    bool scheduled = false;
    each(slots, [&](SenderLink& l) {
        if (auto w = l.word(t); w && w->need_us <= DelayChoice::highest_us) {
            need = std::max(need, w->need_us);
            scheduled = scheduled || w->scheduled;
        }
    });
    timing.delays.need(need, scheduled, t);
}

// The sockets to wake for, a slot each (a negative one is left out).
std::array<int, max_receivers> wake_fds(Slots& slots, Instant t) {
    std::array<int, max_receivers> fds;
    for (std::size_t i = 0; i < slots.size(); ++i) fds[i] = slots[i] ? slots[i]->wake_fd(t) : -1;
    return fds;
}

// How often the status, the rows and the wanted set are looked at again.
constexpr auto show_every = std::chrono::milliseconds(100);

// A nearby computer as a receiver to play to: a fresh key agreed with its identity.
std::optional<SendTarget> nearby_target(const nearby::Device& device) {
    auto agreement = nearby::client(device.public_key);
    if (!agreement) return std::nullopt;
    return SendTarget{device.ip().to_string(), device.name, {agreement->prefix.begin(), agreement->prefix.end()},
                      agreement->key, nearby::check_code(device.public_key), true, device.public_key};
}

// The window's choice, when it changed: receivers taken out leave, new ones join in free slots (a
// computer whose key cannot be agreed stays out). Whoever changes the choice remembers it.
struct Membership {
    std::shared_ptr<WantedBox> wanted;
    std::uint64_t seen = 0;

    void follow(const Run& run, Slots& slots, CaptureTiming& timing, Instant t) {
        if (!wanted) return;
        std::vector<nearby::Device> devices;
        {
            auto w = wanted->try_lock();
            if (!w || w->changes == seen) return;
            seen = w->changes;
            devices = w->devices;
        }
        if (devices.size() > max_receivers) devices.resize(max_receivers);
        const auto chosen = [&](const SenderLink& l) {
            return std::any_of(devices.begin(), devices.end(),
                               [&](const nearby::Device& d) { return l.target().identity == d.public_key; });
        };
        for (auto& l : slots)
            if (l && !chosen(*l)) {
                *run.remote(static_cast<std::size_t>(&l - slots.data())).lock() = control::Remote{};
                l.reset();
            }
        for (const nearby::Device& d : devices) {
            if (std::any_of(slots.begin(), slots.end(), [&](const auto& l) { return l && l->target().identity == d.public_key; }))
                continue;
            auto free = std::find(slots.begin(), slots.end(), nullptr);
            auto target = nearby_target(d);
            if (free == slots.end() || !target) continue;
            *free = std::make_unique<SenderLink>(run, static_cast<std::size_t>(free - slots.begin()), std::move(*target), timing, true);
            (*free)->open(t);
        }
        const bool several = count(slots) > 1;
        each(slots, [&](SenderLink& l) { l.set_rejoins(several); });
    }
};

}  // namespace

Status send(Run run, std::span<const std::string> hosts, std::string_view key_text) {
    if (hosts.empty()) return Error("No computer to send to");
    if (hosts.size() > max_receivers) return Error("At most " + std::to_string(max_receivers) + " computers at once");
    for (auto h = hosts.begin(); h != hosts.end(); ++h)
        if (std::find(hosts.begin(), h, *h) != h) return Error(text::shown(*h) + " is given twice");
    auto key = net::key(key_text);
    if (!key) return key.error();
    std::vector<SendTarget> targets;
    for (const std::string& host : hosts)
        targets.push_back({host, host, {hello_pairing_magic.begin(), hello_pairing_magic.begin() + hello_pairing_prefix_size}, *key, {}, false, {}});
    key->wipe();
    return stream(std::move(run), std::move(targets), std::nullopt).status;
}

Status send(Run run, std::string_view host, std::string_view key_text) {
    const std::string hosts[] = {std::string(host)};
    return send(std::move(run), hosts, key_text);
}

StreamEnd send_to(Run run, std::span<const nearby::Device> devices, const std::filesystem::path& home,
                  std::shared_ptr<WantedBox> wanted) {
    if (devices.empty() || devices.size() > max_receivers) return Error("Invalid device");
    std::vector<SendTarget> targets;
    for (const nearby::Device& device : devices) {
        auto target = nearby_target(device);
        if (!target) return Error("Invalid device");
        targets.push_back(std::move(*target));
    }
    return stream(std::move(run), std::move(targets), Remember{home, {devices.begin(), devices.end()}}, std::move(wanted));
}

StreamEnd send_to(Run run, const nearby::Device& device, const std::filesystem::path& home) {
    return send_to(std::move(run), std::span(&device, 1), home);
}

StreamEnd stream(Run run, std::vector<SendTarget> targets, const std::optional<Remember>& remember,
                 std::shared_ptr<WantedBox> wanted) {
    if (targets.empty() || targets.size() > max_receivers) return Error("At most " + std::to_string(max_receivers) + " computers at once");
    CaptureTiming timing;
    Slots slots;
    for (std::size_t i = 0; i < targets.size(); ++i)
        slots[i] = std::make_unique<SenderLink>(run, i, std::move(targets[i]), timing, targets.size() > 1);
    // Cleared however this ends, an exception included: the rows, the code and the name show only while sending.
    struct ClearPeer {
        const Run& run;
        ~ClearPeer() {
            run.peer_code().lock()->clear();
            run.peer_name().lock()->clear();
            *run.party().lock() = Party{};
        }
    } clear_peer{run};
    Rows rows;
    Membership membership{std::move(wanted), 0};
    if (membership.wanted) membership.seen = membership.wanted->lock()->changes;

    run.status(Phase::connecting, "Connecting");
    // Named apart, not as a structured binding: clang's C++20 lets no lambda capture a binding.
    auto created = Input::create();
    Input& input = created.first;
    BlockReceiver& blocks = created.second;
    Block block;
    const auto wait = [&](Instant t) {
        const auto fds = wake_fds(slots, t);
        return blocks.wait(block, block_wait, fds);
    };
    each(slots, [&](SenderLink& l) { l.open(now()); });
    const auto first = [&]() -> const SenderLink& { return **std::find_if(slots.begin(), slots.end(), [](const auto& l) { return l != nullptr; }); };
    // Until one receiver answers: every one that does not is given up after its round of hellos.
    for (;;) {
        const Instant t = now();
        each(slots, [&](SenderLink& l) { l.pass(t); });
        if (!run.running()) return {};
        if (any_streaming(slots)) break;
        if (all_given_up(slots)) return count(slots) == 1 ? first().error() : Status(Error("Computers unavailable"));
        rows.update(run, slots, timing, t);
        (void)wait(t);
    }
    if (remember)
        if (auto w = remember_targets(*remember); !w) return w;

    Capture capture;
    start_capture(capture, run, std::make_shared<Input>(std::move(input)));
    if (auto rt = platform::make_realtime(network_priority); !rt) run.log("Running without real-time priority: " + rt.error().report());

    Status result;
    Instant next_show{};
    while (run.running() && !capture.done) {
        const Instant t = now();
        each(slots, [&](SenderLink& l) { l.pass(t); });
        if (t >= next_show) {
            membership.follow(run, slots, timing, t);
            if (count(slots) == 0) break;  // the window took every receiver out
        }
        // A lone receiver that went away ends the stream, as a lone stream always did; among
        // several, only when every one is gone.
        if (count(slots) == 1 && first().phase() != SenderLink::Phase::streaming) {
            result = first().error();
            if (result) result = Error("Receiver disconnected");
            break;
        }
        if (all_given_up(slots)) {
            result = Error("Receivers disconnected");
            break;
        }
        choose_delay(slots, timing, t);
        if (t >= next_show) {
            show_sending(run, slots);
            rows.update(run, slots, timing, t);
            next_show = t + show_every;
        }
        // Woken by what comes back too: a repair request is answered at once, not after the next block.
        if (wait(t) != BlockReceiver::Wait::block) continue;
        const Instant sent = now();
        timing.add(block, sent);
        each(slots, [&](SenderLink& l) { l.send_block(block, sent); });
    }

    run.stop();
    capture.thread.join();
    if (capture.crashed) return {Error("Capture failed"), StreamEnd::Cause::capture};
    if (!capture.result) return {capture.result, StreamEnd::Cause::capture};
    return result;
}

}  // namespace quillotone::activity
