#include "app/controller.hpp"

#include "activity/receive_loop.hpp"
#include "app/install.hpp"
#include <algorithm>

#include "base/files.hpp"
#include "base/ip.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "net/nearby/check_code.hpp"
#include "net/nearby/identity.hpp"
#include "net/nearby/nearby_discovery.hpp"
#include "net/source.hpp"
#include "startup/startup.hpp"
#include "state/changes.hpp"
#include "state/settings.hpp"

namespace quillotone::app {

namespace {

constexpr float sending_height = 418;

// A receiver's speakers and volume as its remote-settings client has them.
RemoteView remote_view(Guarded<control::Remote>& client) {
    RemoteView view;
    auto remote = client.lock();
    view.open = remote->open;
    const auto shown = remote->display();
    view.unavailable = shown.unavailable;
    if (shown.state) {
        view.loaded = true;
        view.output = shown.state->output;
        view.volume = shown.state->volume;
        for (const auto& o : shown.state->outputs) view.outputs.push_back({o.token, text::shown(o.name)});
        view.message = shown.state->message;
    }
    return view;
}
constexpr float receiving_height = 704;

// The body of the worker thread: the role's activity, then its error as the status line.
void work(Run run, std::filesystem::path home, std::optional<net::nearby::Identity> identity,
          std::shared_ptr<activity::NearbyList> nearby, std::shared_ptr<activity::PickQueue> picks,
          std::shared_ptr<activity::AddressQueue> addresses, std::shared_ptr<std::atomic<bool>> finished) {
    Status result;
    try {
        result = identity ? activity::receive(run.clone(), net::Source::nearby(std::move(*identity)))
                          : activity::send_nearby(run.clone(), home, std::move(nearby), std::move(picks),
                                                  std::move(addresses));
    } catch (const std::exception& e) {
        result = Error(e.what());
    }
    if (!result) run.status(Phase::failed, result.error().report());
    run.stop();
    *finished = true;
    run.wake();
}

}  // namespace

App::App(std::filesystem::path home) : home_(std::move(home)) {}

Result<std::unique_ptr<App>> App::open(const std::filesystem::path& home, bool started_at_sign_in,
                                       bool offer_install) {
    std::unique_ptr<App> app(new App(home));
    const auto mode = settings::parse_mode(settings::read(home, "mode"));
    app->stream_ = mode == settings::Mode::stream;
    app->choosing_ = mode == settings::Mode::choose;
    app->height_ = app->stream_ ? sending_height : receiving_height;
    app->volume_ = settings::parse_volume(settings::read(home, "volume"));
    app->speaker_delay_ms_ = settings::read_speaker_delay(home);
    app->output_ = platform::listed_id(settings::read_raw(home, "output").value_or(""));
    app->startup_ = settings::parse_startup(settings::read(home, "startup")).value_or(true);
    app->start_minimized_ = started_at_sign_in;

    const bool first_start = !settings::exists(home, "startup");
    if (offer_install && first_start) {
        auto exe = startup::executable_path();
        if (exe && !startup::runs_installed(*exe, home.parent_path())) {
            app->installing_ = true;
            return app;
        }
    }

    // The first start installs the sign-in entry.
    if (app->startup_ && first_start) {
        if (auto set = startup::set(true); !set) {
            app->message_ = set.error().message();
            app->startup_ = false;
        } else if (auto w = settings::write(home, "startup", "on"); !w) {
            return w.error();
        }
    }
    if (auto list = platform::named_outputs()) {
        app->outputs_ = std::move(*list);
    } else {
        app->message_ = list.error().message();
    }
    if (!app->choosing_)
        if (auto s = app->start(); !s) app->message_ = s.error().message();
    return app;
}

App::~App() {
    if (!worker_) return;
    worker_->run.stop();
    worker_->thread.join();
    if (stream_) {
        const auto target = settings::read_raw(home_, "target");
        if (!target || target->size() != 64) (void)settings::write(home_, "mode", "off");
    }
}

void App::set_wake(std::function<void()> wake) {
    // A worker may call the waker from its own thread while the hook is being replaced.
    std::lock_guard lock(waker_->mutex);
    waker_->hook = std::move(wake);
}

Status App::start(bool forget_target) {
    if (worker_) return Error("Audio is already active");
    std::optional<net::nearby::Identity> identity;
    if (!stream_) {
        auto loaded = net::nearby::Identity::load(home_);
        if (!loaded) return loaded.error();
        own_code_ = net::nearby::check_code(loaded->public_key());
        identity = std::move(*loaded);
    }
    // On failure the identity's secret is wiped as it goes out of scope.
    if (auto w = settings::write(home_, "mode", stream_ ? "stream" : "listen"); !w) return w;
    if (forget_target)
        for (const char* name : {"target", "targets"})
            if (auto r = settings::remove(home_, name); !r) return r;
    message_.clear();

    Run run(output_, home_ / "audio.log");
    run.set_wake([waker = waker_] { (*waker)(); });
    (void)change_volume(home_, &run, volume_, Save::later);
    *run.speaker_delay_ms().lock() = speaker_delay_ms_;
    picks_ = activity::make_pick_queue();
    addresses_ = activity::make_address_queue();
    address_ = {};
    selection_.clear();
    seen_chosen_.clear();
    unsent_.reset();
    nearby_ = std::make_shared<activity::NearbyList>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = spawn([run = run.clone(), home = home_, identity = std::move(identity), nearby = nearby_,
                                picks = picks_, addresses = addresses_, finished]() mutable {
        work(std::move(run), std::move(home), std::move(identity), std::move(nearby), std::move(picks),
             std::move(addresses), finished);
    });
    worker_.emplace(Worker{std::move(run), std::move(thread), std::move(finished)});
    return {};
}

// Returns at once while the worker is still busy. After `finished` is set the worker has only its
// wake left to do, so the join is short.
void App::collect() {
    if (!worker_ || !*worker_->finished) return;
    worker_->thread.join();
    // Taken before the reset below, which destroys the run.
    const std::string last = worker_->run.status_text();
    worker_.reset();
    // Stopping from the window saves the mode as off, and then the last status is no news. An
    // activity that ended by itself leaves its last status, such as an error from work, as the
    // message.
    if (settings::read(home_, "mode") != "off") message_ = last;
}

void App::stop_activity() {
    // Only asks the worker to stop, so the window is not held up. With `choosing_` set and the
    // worker still there, snapshot shows the stopping screen until collect has joined it.
    if (worker_) worker_->run.stop();
    (void)settings::write(home_, "mode", "off");
    choosing_ = true;
    message_.clear();
}

void App::refresh_outputs() {
    if (auto list = platform::named_outputs()) {
        outputs_ = std::move(*list);
    } else {
        // The previous list stays in place.
        message_ = list.error().message();
    }
}

void App::add_address() {
    const auto ip = IpAddress::parse(text::trim(address_.text));
    // The same test as the command line's "nearby IP": discovery probes nothing else.
    if (!ip || !net::nearby::local(*ip)) {
        address_.message = "Enter an address on this network, like 192.168.1.20";
        return;
    }
    // The loop reads a few at a time; more than that before it has read them is not lost but refused.
    if (!addresses_ || !addresses_->try_enqueue(*ip)) {
        address_.message = "Still adding the last addresses: try again in a moment.";
        return;
    }
    address_ = {};
}

void App::offer(activity::Choice choice) {
    // Never waits: the loop reads the latest of a few; a full queue has it offered again.
    if (!picks_ || !picks_->try_enqueue(choice)) unsent_ = std::move(choice);
    else unsent_.reset();
}

void App::toggle_computer(std::size_t index) {
    if (index >= shown_devices_.size()) return;
    const net::PublicKey& key = shown_devices_[index].public_key;
    if (auto it = std::find(selection_.begin(), selection_.end(), key); it != selection_.end()) {
        selection_.erase(it);
    } else if (selection_.size() < max_receivers) {
        selection_.push_back(key);
    } else {
        message_ = "At most " + std::to_string(max_receivers) + " computers at once";
        return;
    }
    if (choice_applies_) offer(selection_);
}

void App::choose(bool stream) {
    stream_ = stream;
    choosing_ = false;
    message_.clear();
    // A new send starts without a paired computer.
    if (auto s = start(stream); !s) message_ = s.error().message();
}

Snapshot App::snapshot() {
    Snapshot s;
    if (worker_ && !stream_) {
        // The sending computer may have changed them.
        const std::string before = output_;
        output_ = *worker_->run.output().lock();
        volume_ = *worker_->run.volume().lock();
        if (output_ != before && !output_.empty() &&
            std::none_of(outputs_.begin(), outputs_.end(), [&](const platform::Output& o) { return o.id == output_; }))
            if (auto list = platform::named_outputs()) outputs_ = std::move(*list);
    }
    s.screen = choosing_ ? (worker_ ? Screen::stopping : Screen::choose) : (worker_ ? Screen::active : Screen::idle);
    if (installing_) s.screen = Screen::install;
    s.stream = stream_;
    s.startup = startup_;
    s.height = height_;
    s.message = message_;
    s.output = output_;
    for (const auto& o : outputs_) s.outputs.push_back({o.id, o.name});
    s.volume = volume_;
    s.speaker_delay_ms = speaker_delay_ms_;
    if (!worker_) return s;

    const Run::StatusLine line = worker_->run.status_line();
    s.phase = line.phase;
    s.status = line.text;
    s.code = stream_ ? *worker_->run.peer_code().lock() : own_code_;
    if (stream_ && s.phase == Phase::sending) s.peer = *worker_->run.peer_name().lock();
    if (!stream_) {
        const engine::LinkHealth link = *worker_->run.link().lock();
        const SyncView sync = *worker_->run.sync().lock();
        s.link = {link.playing && s.phase == Phase::playing, link.delay_ms, link.lost_percent, link.weak, link.reports,
                  sync};
    } else {
        bool looking = false;
        {
            auto nearby = nearby_->lock();
            shown_devices_ = nearby->devices;
            looking = nearby->looking;
            // The loop's choice wins whenever it changes: what it resumed, took in, or let go.
            if (nearby->chosen != seen_chosen_) selection_ = seen_chosen_ = nearby->chosen;
        }
        if (unsent_) offer(*unsent_);
        choice_applies_ = !seen_chosen_.empty();
        s.choice_applies = choice_applies_;
        s.address = address_;
        s.address.offered = looking && shown_devices_.empty();
        const auto labels = activity::device_labels(shown_devices_);
        for (std::size_t i = 0; i < shown_devices_.size(); ++i) {
            const auto& d = shown_devices_[i];
            s.nearby.push_back({labels[i], text::shown(d.name), d.ip().to_string(), net::nearby::check_code(d.public_key),
                                std::find(selection_.begin(), selection_.end(), d.public_key) != selection_.end()});
        }
        s.remote = remote_view(worker_->run.remote());
        const Party party = *worker_->run.party().lock();
        // One receiver is named by the status row; several, or one left of several, get their rows.
        if (party.rows.size() > 1 || (party.rows.size() == 1 && s.peer.empty() && s.phase == Phase::sending)) {
            for (const ReceiverRow& row : party.rows)
                s.receivers.push_back({row.slot, text::shown(row.name), state_text(row), row.code,
                                       remote_view(worker_->run.remote(row.slot))});
            s.delay = delay_text(party);
        }
    }
    return s;
}

void App::apply(const Intent& intent) {
    const Run* run = worker_ ? &worker_->run : nullptr;
    std::visit(
        [&](const auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, ChooseRole>) {
                choose(i.stream);
            } else if constexpr (std::is_same_v<T, Start>) {
                if (auto s = start(); !s) message_ = s.error().message();
            } else if constexpr (std::is_same_v<T, Stop> || std::is_same_v<T, ChooseAgain>) {
                stop_activity();
            } else if constexpr (std::is_same_v<T, SelectOutput>) {
                if (i.id == output_) return;
                output_ = i.id;
                if (auto c = change_output(home_, run, i.id); !c) message_ = c.error().report();
            } else if constexpr (std::is_same_v<T, SetVolume>) {
                volume_ = std::min<std::uint16_t>(i.percent, 200);
                const Save save = i.save ? Save::now : Save::later;
                if (auto c = change_volume(home_, stream_ ? nullptr : run, volume_, save); !c)
                    message_ = c.error().report();
            } else if constexpr (std::is_same_v<T, SetSpeakerDelay>) {
                speaker_delay_ms_ = std::clamp(i.ms, speaker_delay_min_ms, speaker_delay_max_ms);
                const Save save = i.save ? Save::now : Save::later;
                if (auto c = change_speaker_delay(home_, stream_ ? nullptr : run, speaker_delay_ms_, save); !c)
                    message_ = c.error().report();
            } else if constexpr (std::is_same_v<T, RefreshOutputs>) {
                refresh_outputs();
            } else if constexpr (std::is_same_v<T, SetStartup>) {
                // A failed write keeps the system's reason ("Cannot write …: No space left on device").
                if (auto set = startup::set(i.on); !set) {
                    message_ = set.error().report();
                } else if (auto w = settings::write(home_, "startup", i.on ? "on" : "off"); !w) {
                    message_ = w.error().report();
                } else {
                    startup_ = i.on;
                }
            } else if constexpr (std::is_same_v<T, ToggleComputer>) {
                toggle_computer(i.index);
            } else if constexpr (std::is_same_v<T, PlayChosen>) {
                // The marked ones still listed, in the order marked.
                activity::Choice choice;
                for (const auto& key : selection_)
                    if (std::any_of(shown_devices_.begin(), shown_devices_.end(),
                                    [&](const net::nearby::Device& d) { return d.public_key == key; }))
                        choice.push_back(key);
                if (!choice.empty()) offer(std::move(choice));
            } else if constexpr (std::is_same_v<T, OpenAddress>) {
                address_.open = true;
            } else if constexpr (std::is_same_v<T, EditAddress>) {
                address_.text = i.text;
                address_.message.clear();
            } else if constexpr (std::is_same_v<T, AddAddress>) {
                add_address();
            } else if constexpr (std::is_same_v<T, CloseAddress>) {
                address_ = {};
            } else if constexpr (std::is_same_v<T, ToggleRemote>) {
                if (run) run->remote(i.slot).lock()->toggle();
            } else if constexpr (std::is_same_v<T, HideRemote>) {
                if (run)
                    for (std::size_t slot = 0; slot < max_receivers; ++slot) run->remote(slot).lock()->hide();
            } else if constexpr (std::is_same_v<T, SetRemoteOutput>) {
                if (run) run->remote(i.slot).lock()->pick_output(i.token);
            } else if constexpr (std::is_same_v<T, SetRemoteVolume>) {
                if (run) run->remote(i.slot).lock()->set_volume(i.percent);
            } else if constexpr (std::is_same_v<T, ContentHeight>) {
                if (!(choosing_ && worker_)) height_ = i.points;
            } else if constexpr (std::is_same_v<T, Quit>) {
                quitting_ = true;
            } else if constexpr (std::is_same_v<T, Install>) {
                if (auto s = install(home_.parent_path()); !s) {
                    message_ = s.error().report();
                } else {
                    restart_into_ = startup::user_copy(home_.parent_path());
                    quitting_ = true;
                }
            }
        },
        intent);
}

}  // namespace quillotone::app
