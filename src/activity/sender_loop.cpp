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
    std::thread thread;
    std::atomic<bool> done{false};
    bool crashed = false;
    Status result;
};

// The nearby computers that answered are the ones the next send goes to: their keys and the first
// one's address together, or none.
Status remember_targets(const Remember& remember) {
    settings::Batch batch(remember.home);
    const auto& first = remember.devices.front();
    if (auto w = batch.add("target", hex::encode(first.public_key)); !w) return w;
    if (auto w = batch.add("hint", first.ip().to_string()); !w) return w;
    if (remember.devices.size() > 1) {
        std::string keys;
        for (const auto& d : remember.devices) keys += hex::encode(d.public_key) + "\n";
        if (auto w = batch.add("targets", keys); !w) return w;
    }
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

// The links' rows for the window, and a line for each receiver whose state changed while several
// play (a lone stream's state is the status line).
struct Rows {
    Party shown;
    std::vector<ReceiverState> said;
    std::uint32_t logged_us = 0;

    void update(const Run& run, const std::vector<std::unique_ptr<SenderLink>>& links, CaptureTiming& timing, Instant t) {
        Party now;
        bool synced = false;
        for (const auto& l : links) {
            now.rows.push_back(l->row(t));
            synced = synced || now.rows.back().state == ReceiverState::in_sync;
        }
        now.delay_us = synced ? timing.delays.delay_us(t) : 0;
        if (links.size() > 1) {
            said.resize(links.size(), ReceiverState::joining);
            for (std::size_t i = 0; i < links.size(); ++i) {
                const ReceiverRow& r = now.rows[i];
                const bool first = shown.rows.size() <= i;
                if (!first && said[i] == r.state) continue;
                if (first && r.state == ReceiverState::joining) continue;
                said[i] = r.state;
                run.say(r.name + ": " + state_text(r));
                if (r.state == ReceiverState::in_sync || r.state == ReceiverState::document_only)
                    if (!r.code.empty() && (first || shown.rows[i].state == ReceiverState::joining))
                        run.say("Check code of " + r.name + ": " + r.code);
            }
        }
        // D in the log as it moves by a tenth of a millisecond or more, for whoever times the rooms.
        if (links.size() > 1 && now.delay_us != 0 && (now.delay_us > logged_us + 100 || now.delay_us + 100 < logged_us)) {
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

// The status line: which receivers the sound goes to now.
void show_sending(const Run& run, const std::vector<std::unique_ptr<SenderLink>>& links) {
    std::size_t streaming = 0;
    const SenderLink* one = nullptr;
    for (const auto& l : links)
        if (l->phase() == SenderLink::Phase::streaming) {
            ++streaming;
            one = l.get();
        }
    if (streaming == 1 || links.size() == 1)
        run.status(Phase::sending, "Sending to " + text::shown((one ? one : links.front().get())->target().name));
    else if (streaming == 0)
        run.status(Phase::retrying, "Computers unavailable · Retrying");
    else
        run.status(Phase::sending, "Sending to " + std::to_string(streaming) + " computers");
}

// One D for all: the largest that a receiver playing on the schedule needs, leaving out those that
// need more than any D may be (they play on their own).
void choose_delay(const std::vector<std::unique_ptr<SenderLink>>& links, CaptureTiming& timing, Instant t) {
    bool told = false;
    for (const auto& l : links) told = l->new_word() || told;
    if (!told) return;
    std::uint32_t need = 0;
    bool scheduled = false;
    for (const auto& l : links)
        if (auto w = l->word(t); w && w->need_us <= DelayChoice::highest_us) {
            need = std::max(need, w->need_us);
            scheduled = scheduled || w->scheduled;
        }
    timing.delays.need(need, scheduled, t);
}

// The sockets to wake for, a slot per link (a negative one is left out).
std::array<int, max_receivers> wake_fds(const std::vector<std::unique_ptr<SenderLink>>& links, Instant t) {
    std::array<int, max_receivers> fds;
    fds.fill(-1);
    for (std::size_t i = 0; i < links.size(); ++i) fds[i] = links[i]->wake_fd(t);
    return fds;
}

// How often the status and the rows are looked at again.
constexpr auto show_every = std::chrono::milliseconds(100);

bool all_given_up(const std::vector<std::unique_ptr<SenderLink>>& links) {
    return std::all_of(links.begin(), links.end(), [](const auto& l) { return l->given_up(); });
}

}  // namespace

Status send(Run run, std::span<const std::string> hosts, std::string_view key_text) {
    if (hosts.empty()) return Error("No computer to send to");
    if (hosts.size() > max_receivers) return Error("At most " + std::to_string(max_receivers) + " computers at once");
    auto key = net::key(key_text);
    if (!key) return key.error();
    std::vector<SendTarget> targets;
    for (const std::string& host : hosts)
        targets.push_back({host, host, {hello_pairing_magic.begin(), hello_pairing_magic.begin() + hello_pairing_prefix_size}, *key, {}, false});
    key->wipe();
    return stream(std::move(run), std::move(targets), std::nullopt).status;
}

Status send(Run run, std::string_view host, std::string_view key_text) {
    const std::string hosts[] = {std::string(host)};
    return send(std::move(run), hosts, key_text);
}

StreamEnd send_to(Run run, std::span<const nearby::Device> devices, const std::filesystem::path& home,
                  std::shared_ptr<WantedBox> wanted) {
    (void)wanted;
    if (devices.empty() || devices.size() > max_receivers) return Error("Invalid device");
    std::vector<SendTarget> targets;
    for (const nearby::Device& device : devices) {
        auto agreement = nearby::client(device.public_key);
        if (!agreement) return Error("Invalid device");
        targets.push_back({device.ip().to_string(), device.name, {agreement->prefix.begin(), agreement->prefix.end()},
                           agreement->key, nearby::check_code(device.public_key), true});
    }
    return stream(std::move(run), std::move(targets), Remember{home, {devices.begin(), devices.end()}});
}

StreamEnd send_to(Run run, const nearby::Device& device, const std::filesystem::path& home) {
    return send_to(std::move(run), std::span(&device, 1), home);
}

StreamEnd stream(Run run, std::vector<SendTarget> targets, const std::optional<Remember>& remember) {
    if (targets.empty() || targets.size() > max_receivers) return Error("At most " + std::to_string(max_receivers) + " computers at once");
    const bool lone = targets.size() == 1;
    CaptureTiming timing;
    std::vector<std::unique_ptr<SenderLink>> links;
    for (std::size_t i = 0; i < targets.size(); ++i) links.push_back(std::make_unique<SenderLink>(run, i, std::move(targets[i]), timing, !lone));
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

    run.status(Phase::connecting, "Connecting");
    auto [input, blocks] = Input::create();
    Block block;
    const auto wait = [&](Instant t) {
        const auto fds = wake_fds(links, t);
        return blocks.wait(block, block_wait, std::span(fds).first(links.size()));
    };
    for (auto& l : links) l->open(now());
    // Until one receiver answers: every one that does not is given up after its round of hellos.
    for (;;) {
        const Instant t = now();
        for (auto& l : links) l->pass(t);
        if (!run.running()) return {};
        if (std::any_of(links.begin(), links.end(), [](const auto& l) { return l->phase() == SenderLink::Phase::streaming; })) break;
        if (all_given_up(links)) return lone ? links.front()->error() : Status(Error("Computers unavailable"));
        rows.update(run, links, timing, t);
        (void)wait(t);
    }
    if (remember)
        if (auto w = remember_targets(*remember); !w) return w;

    Capture capture;
    start_capture(capture, run, std::make_shared<Input>(std::move(input)));
    if (lone) {
        *run.peer_code().lock() = links.front()->target().code;
        *run.peer_name().lock() = text::shown(links.front()->target().name);
    }
    if (auto rt = platform::make_realtime(network_priority); !rt) run.log("Running without real-time priority: " + rt.error().report());

    Status result;
    Instant next_show{};
    while (run.running() && !capture.done) {
        const Instant t = now();
        for (auto& l : links) l->pass(t);
        // A lone receiver that went away ends the stream, as the single send always did; among
        // several, only when every one is gone.
        if (lone && links.front()->phase() != SenderLink::Phase::streaming) {
            result = links.front()->error();
            if (result) result = Error("Receiver disconnected");
            break;
        }
        if (all_given_up(links)) {
            result = Error("Receivers disconnected");
            break;
        }
        choose_delay(links, timing, t);
        if (t >= next_show) {
            show_sending(run, links);
            rows.update(run, links, timing, t);
            next_show = t + show_every;
        }
        // Woken by what comes back too: a repair request is answered at once, not after the next block.
        if (wait(t) != BlockReceiver::Wait::block) continue;
        if (block.captured != Instant{}) (void)timing.timeline.add(block.position, sender_ns(block.captured));
        const Instant sent = now();
        for (auto& l : links) l->send_block(block, sent);
    }

    run.stop();
    capture.thread.join();
    if (capture.crashed) return {Error("Capture failed"), StreamEnd::Cause::capture};
    if (!capture.result) return {capture.result, StreamEnd::Cause::capture};
    return result;
}

}  // namespace quillotone::activity
