#include "state/run.hpp"

#include <sys/stat.h>

#include <chrono>

#include "base/files.hpp"

namespace quillotone {

Run::Run(std::string output, std::filesystem::path log_path)
    : log_path_(std::move(log_path)), shared_(std::make_shared<Shared>(std::move(output))) {}

void Run::status(Phase phase, std::string_view message) const {
    bool changed = false;
    {
        std::lock_guard writer(shared_->status_writer);
        const Shared::Line before = line();
        // The same words may stand for another situation: whoever draws it decides anew.
        changed = before.phase != phase;
        if (*before.text != message) {
            Shared::Line fresh{phase, std::make_shared<const std::string>(message)};
            std::swap(*shared_->status_now.lock(), fresh);
            // Still under the writers' lock, so status lines reach the log in the order they were set.
            log(message);
            if (shared_->status_echo) shared_->status_echo(message);
            changed = true;
        } else if (changed) {
            shared_->status_now.lock()->phase = phase;
        }
    }
    if (changed) wake();
}

void Run::say(std::string_view message) const {
    std::lock_guard writer(shared_->status_writer);
    log(message);
    if (shared_->status_echo) shared_->status_echo(message);
}

void Run::start_engine() const {
    // Built before any lock is taken.
    auto fresh = std::make_unique<engine::Engine>();
    // Held until the swap is done, so a concurrent change_volume is either read here or finds the
    // new engine.
    auto volume = shared_->volume.lock();
    fresh->set_volume(*volume);
    // `fresh` now holds the old engine, if any. It is destroyed last, after both locks are
    // released, because `volume` was declared later.
    std::swap(*shared_->engine.lock(), fresh);
}

void Run::set_wake(std::function<void()> wake) { shared_->wake = std::move(wake); }

void Run::set_status_echo(std::function<void(std::string_view)> echo) { shared_->status_echo = std::move(echo); }

void Run::wake() const {
    if (shared_->wake) shared_->wake();
}

Run::Shared::Line Run::line() const { return *shared_->status_now.lock(); }

std::string Run::status_text() const { return *line().text; }

Phase Run::phase() const { return line().phase; }

Run::StatusLine Run::status_line() const {
    const Shared::Line l = line();
    return {l.phase, *l.text};
}

std::string log_line(std::int64_t unix_seconds, std::string_view message) {
    // A clock before 1970 is written as 0: -5 and "x" give "0 x".
    std::string line = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

Status append_log(const std::filesystem::path& log_path, std::string_view line) {
    struct stat st {};
    if (::lstat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > log_limit) {
        auto old = log_path;
        old.replace_extension("old");
        (void)::rename(log_path.c_str(), old.c_str());  // a failure keeps the log growing, nothing worse
    }
    // One write per line, so lines from different threads never interleave.
    if (auto a = files::append_private(log_path, line); !a) return Error("Cannot write " + log_path.string(), a.error());
    return {};
}

void Run::log(std::string_view message) const {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    (void)append_log(log_path_, log_line(seconds, message));
}

}  // namespace quillotone
