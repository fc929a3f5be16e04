#include "state/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace quillotone {

Run::Run(std::string output, std::filesystem::path log_path)
    : log_path_(std::move(log_path)), shared_(std::make_shared<Shared>(std::move(output))) {}

void Run::status(std::string_view message) const {
    {
        std::lock_guard writer(shared_->status_writer);
        if (*status_line() == message) return;
        auto fresh = std::make_shared<const std::string>(message);
        std::swap(*shared_->status_now.lock(), fresh);
        // Still under the writers' lock, so status lines reach the log in the order they were set.
        log(message);
    }
    wake();
}

void Run::start_engine() const {
    auto fresh = std::make_unique<engine::Engine>();
    auto volume = shared_->volume.lock();
    fresh->set_volume(*volume);
    std::swap(*shared_->engine.lock(), fresh);
}

void Run::set_wake(std::function<void()> wake) { shared_->wake = std::move(wake); }

void Run::wake() const {
    if (shared_->wake) shared_->wake();
}

std::shared_ptr<const std::string> Run::status_line() const { return *shared_->status_now.lock(); }

std::string Run::status_text() const { return *status_line(); }

bool Run::status_starts_with(std::string_view prefix) const {
    return std::string_view(*status_line()).starts_with(prefix);
}

std::string log_line(std::int64_t unix_seconds, std::string_view message) {
    std::string line = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

void Run::log(std::string_view message) const {
    struct stat st {};
    if (::stat(log_path_.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > log_limit) {
        auto old = log_path_;
        old.replace_extension("old");
        (void)::rename(log_path_.c_str(), old.c_str());
    }
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    std::string line = log_line(seconds, message);
    // One write per line, so lines from different threads never interleave.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace quillotone
