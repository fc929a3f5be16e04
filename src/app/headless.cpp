#include "app/headless.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/controller.hpp"
#include "state/settings.hpp"

namespace quillotone::app {

Status run_headless(const std::filesystem::path& home, bool started_at_sign_in, const std::function<bool()>& keep_going,
                    std::FILE* out) {
    if (settings::parse_mode(settings::read(home, "mode")) == settings::Mode::choose)
        return Error("No role chosen. Run “quillotone configure receive” or “quillotone configure send” first");
    auto opened = App::open(home, started_at_sign_in);
    if (!opened) return opened.error();
    App& app = **opened;
    if (!app.run()) return Error(app.snapshot().message);

    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
    app.set_wake([&] {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        changed.notify_one();
    });
    auto print = [out](const std::string& line) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    };

    std::string shown;
    bool listed = false;
    while (keep_going()) {
        app.collect();
        const Snapshot s = app.snapshot();
        if (s.screen != Screen::active) {
            app.set_wake({});
            return Error(s.message.empty() ? "Audio stopped" : s.message);
        }
        if (s.status != shown && !s.status.empty()) print(shown = s.status);
        if (!listed && s.nearby.size() >= 2) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& c : s.nearby) list.push_back({{"name", c.name}, {"address", c.address}});
            print(list.dump());
            listed = true;
        }
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return woken; });
        woken = false;
    }
    app.set_wake({});
    return {};
}

}  // namespace quillotone::app
