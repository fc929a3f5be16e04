#include "null_backend.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "platform/names.hpp"

namespace quillotone::platform {

NullBackend::NullBackend(NullAudio config) : config_(std::move(config)), outputs_(config_.outputs) {}

Result<std::vector<Output>> NullBackend::outputs() {
    std::lock_guard lock(mutex_);
    ++listings_;
    if (listing_fails_) return Error("Cannot list outputs");
    return outputs_;
}

void NullBackend::set_listing_fails(bool fails) {
    std::lock_guard lock(mutex_);
    listing_fails_ = fails;
}

void NullBackend::set_outputs(std::vector<Output> outputs) {
    std::lock_guard lock(mutex_);
    if (outputs == outputs_) return;
    outputs_ = std::move(outputs);
    announced_->changes.fetch_add(1);
}

Result<std::unique_ptr<OutputWatch>> NullBackend::watch_outputs() {
    struct Watch final : OutputWatch {
        explicit Watch(std::shared_ptr<Announced> a) : announced(std::move(a)) {}
        std::uint64_t changes() const override { return announced->changes.load(); }
        bool live() const override { return announced->live.load(); }
        std::shared_ptr<Announced> announced;
    };
    std::lock_guard lock(mutex_);
    if (!announces_) return Error("No output changes announced");
    ++watches_;
    return std::unique_ptr<OutputWatch>(std::make_unique<Watch>(announced_));
}

void NullBackend::set_announces(bool announces) {
    std::lock_guard lock(mutex_);
    if (announces == announces_) return;
    announces_ = announces;
    if (!announces) {
        announced_->live.store(false);
        announced_ = std::make_shared<Announced>();
    }
}

int NullBackend::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

int NullBackend::watches() const {
    std::lock_guard lock(mutex_);
    return watches_;
}

// Reads the list itself, so set_listing_fails does not end a running play. Takes mutex_, so
// callers must not hold it.
bool NullBackend::listed(const std::string& id) const {
    std::lock_guard lock(mutex_);
    if (outputs_.empty()) return false;
    if (id.empty()) return true;  // the first output is the default
    for (const auto& o : outputs_)
        if (o.id == id) return true;
    return false;
}

std::vector<float> NullBackend::played() const {
    std::lock_guard lock(mutex_);
    return played_;
}

std::vector<std::string> NullBackend::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

Status NullBackend::play(const PlaybackLink& link, const std::string& selection) {
    if (!listed(selection)) return output_unavailable();
    {
        std::lock_guard lock(mutex_);
        opened_.push_back(selection);
    }
    std::vector<float> out(2 * config_.period_frames);
    const std::uint32_t rate = config_.playback_rate;
    // Each pull's frames sound when the pull is due: its figure is exact, from the pacing itself.
    const Instant start = now();
    for (std::int64_t played = 0;; played += static_cast<std::int64_t>(config_.period_frames)) {
        if (played > 0 && !link.running()) return {};
        if (*link.output.lock() != selection) return {};
        if (!listed(selection)) return output_unavailable();
        const Instant due = start + frames_span(played, rate);
        link.render(out, RenderTime{rate, 0, due});
        {
            std::lock_guard lock(mutex_);
            played_.insert(played_.end(), out.begin(), out.end());
            if (played_.size() > 2 * config_.keep_frames)
                played_.erase(played_.begin(), played_.end() - static_cast<long>(2 * config_.keep_frames));
        }
        std::this_thread::sleep_until(start + frames_span(played + static_cast<std::int64_t>(config_.period_frames), rate));
    }
}

// Matches the output's name, where play matches its id. Once found, only an empty list ends the
// wait, noticed within about 100 ms.
Status NullBackend::pace(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        bool found = false;
        for (const auto& o : outputs_) found = found || o.name == name;
        if (!found) return Error("Virtual output missing");
    }
    // Nothing to keep awake here; like a real output, it ends only with an error.
    while (listed("")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return output_unavailable();
}

Status NullBackend::capture(const std::function<bool()>& running, CaptureTarget target) {
    const std::uint32_t rate = config_.capture_rate;
    target.set_source_rate(rate);
    constexpr std::size_t frames = 160;  // 320 values: the most one delivery may carry
    std::vector<float> block(2 * frames);
    const double w = 2.0 * std::numbers::pi * config_.tone_hz / rate;
    // Each block is delivered as its last frame comes in: its first frame was captured one block
    // before, which is exact, from the pacing itself.
    const Instant start = now();
    for (std::uint64_t n = 0; running();) {
        const Instant captured = start + frames_span(static_cast<std::int64_t>(n), rate);
        for (std::size_t i = 0; i < frames; ++i, ++n) {
            const float v = config_.tone_hz > 0.0
                                ? config_.tone_amplitude * static_cast<float>(std::sin(w * static_cast<double>(n)))
                                : 0.0f;
            block[2 * i] = block[2 * i + 1] = v;
        }
        std::this_thread::sleep_until(start + frames_span(static_cast<std::int64_t>(n), rate));
        target.deliver(block.data(), block.size(), 2, captured);
    }
    return {};
}

}  // namespace quillotone::platform
