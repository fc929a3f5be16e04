#include "app/headless.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/controller.hpp"
#include "base/text.hpp"
#include "state/settings.hpp"

namespace quillotone::app {

void Doorbell::ring() {
    {
        std::lock_guard lock(mutex_);
        rung_ = true;
    }
    changed_.notify_one();
}

void Doorbell::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_one();
}

bool Doorbell::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void Doorbell::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate sees a ring that came before the wait, so none is lost; several rings merge
    // into one wake-up.
    changed_.wait_for(lock, timeout, [&] { return rung_ || stopped_; });
    rung_ = false;
}

std::string status_lines(const Snapshot& shown, const Snapshot& now) {
    std::string lines;
    const auto add = [&lines](const std::string& line) { lines += (lines.empty() ? "" : "\n") + line; };
    if (!now.status.empty() && now.status != shown.status) {
        add(now.status);
        // Once per connection, the receiving computer's code, for its owner to compare.
        if (now.phase == Phase::sending && shown.phase != Phase::sending && !now.code.empty())
            add("Check code of " + now.peer + ": " + now.code);
    }
    // Sending to several: each receiver's state as it changes, and its code once it is among them.
    for (const ReceiverView& r : now.receivers) {
        const auto before = std::find_if(shown.receivers.begin(), shown.receivers.end(),
                                         [&](const ReceiverView& b) { return b.slot == r.slot && b.name == r.name; });
        if (before == shown.receivers.end() || before->state != r.state) add(r.name + ": " + r.state);
        if (before == shown.receivers.end() && !r.code.empty()) add("Check code of " + r.name + ": " + r.code);
    }
    return lines;
}

Status run_headless(const std::filesystem::path& home, bool started_at_sign_in, Doorbell& bell, std::FILE* out) {
    if (settings::parse_mode(settings::read(home, "mode")) == settings::Mode::choose)
        return Error("No role chosen. Run “quillotone configure receive” or “quillotone configure send” first");
    auto opened = App::open(home, started_at_sign_in);
    if (!opened) return opened.error();
    App& app = **opened;
    if (!app.run()) return Error(app.snapshot().message);

    app.set_wake([&bell] { bell.ring(); });
    auto print = [out](const std::string& line) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    };

    Snapshot shown;
    bool listed = false;
    std::uint64_t reports = 0;
    while (!bell.stopped()) {
        app.collect();
        const Snapshot s = app.snapshot();
        if (s.screen != Screen::active) {
            app.set_wake({});
            return Error(s.message.empty() ? "Audio stopped" : s.message);
        }
        if (const std::string lines = status_lines(shown, s); !lines.empty()) {
            print(lines);
            shown = s;
        }
        // The link's health beside each statistics line of the activity log.
        if (s.link.reports != reports) {
            if (s.link.shown) print(link_line(s.link));
            reports = s.link.reports;
        }
        if (!listed && s.nearby.size() >= 2 && !s.choice_applies) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& c : s.nearby) list.push_back({{"name", c.name}, {"address", c.address}});
            print(text::escape_hidden(list.dump()));  // the names as shown, and no space of another kind
            listed = true;
        }
        bell.wait(std::chrono::milliseconds(200));
    }
    app.set_wake({});
    return {};
}

}  // namespace quillotone::app
