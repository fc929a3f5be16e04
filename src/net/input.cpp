#include "net/input.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <readerwriterqueue/readerwritercircularbuffer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace quillotone::net {
namespace detail {

// One producer (the capture callback) and one consumer (the sender loop). moodycamel's circular
// buffer holds exactly `capacity` items in storage allocated here, once; try_enqueue never
// allocates or waits, and wait_dequeue_timed sleeps on a semaphore. The event descriptor says the
// same to a poll beside a socket's (a write to it never waits); without one, only the semaphore.
struct BlockChannel {
    moodycamel::BlockingReaderWriterCircularBuffer<Block> queue{block_queue_capacity};
    std::atomic<bool> closed{false};
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    BlockChannel() = default;
    BlockChannel(const BlockChannel&) = delete;
    BlockChannel& operator=(const BlockChannel&) = delete;
    ~BlockChannel() {
        if (wake >= 0) ::close(wake);
    }
    void signal() const {
        const std::uint64_t one = 1;
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    }
    void clear() const {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
    }
};

}  // namespace detail

namespace {
constexpr std::uint32_t lowest_source_rate = 8000;
}

std::pair<Input, BlockReceiver> Input::create() {
    auto channel = std::make_shared<detail::BlockChannel>();
    return {Input(channel), BlockReceiver(channel)};
}

Input::Input(std::shared_ptr<detail::BlockChannel> channel) : channel_(std::move(channel)) {}

Input::Input(Input&& other) noexcept = default;

Input& Input::operator=(Input&& other) noexcept {
    if (this != &other) {
        if (channel_) {
            channel_->closed.store(true, std::memory_order_release);
            channel_->signal();
        }
        channel_ = std::move(other.channel_);
        block_ = other.block_;
        accumulator_ = other.accumulator_;
        has_previous_ = other.has_previous_;
        previous_left_ = other.previous_left_;
        previous_right_ = other.previous_right_;
        frame_counter_ = other.frame_counter_;
        source_rate_ = other.source_rate_;
    }
    return *this;
}

Input::~Input() {
    if (channel_) {
        channel_->closed.store(true, std::memory_order_release);
        channel_->signal();
    }
}

void Input::set_source_rate(std::uint32_t rate) { source_rate_ = std::max(rate, lowest_source_rate); }

void Input::offer() {
    // A full queue loses the block: the callback must never wait for the sender.
    if (channel_ && channel_->queue.try_enqueue(block_)) channel_->signal();
    block_.len = 0;
    block_.position = frame_counter_;
}

void Input::capture(const float* samples, std::size_t count, std::size_t channels, Instant captured) {
    if (channels == 0) return;
    const std::size_t frames = count / channels;
    if (frames == 0) return;

    const std::uint64_t rate = source_rate_;
    block_.len = 0;
    block_.position = frame_counter_;
    block_.captured = captured;
    const auto at = [&](std::size_t f) {
        return captured + std::chrono::nanoseconds(static_cast<std::int64_t>(f) * 1'000'000'000 / static_cast<std::int64_t>(rate));
    };
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = samples + f * channels;
        const float left = frame[0];
        const float right = channels > 1 ? frame[1] : left;
        const float prev_left = has_previous_ ? previous_left_ : left;
        const float prev_right = has_previous_ ? previous_right_ : right;

        // Linear interpolation between the previous and this input frame: every time the phase
        // passes a wire-rate instant, emit a frame weighted by how far past it we are.
        accumulator_ += wire_rate;
        while (accumulator_ >= rate) {
            accumulator_ -= rate;
            const float w = static_cast<float>(accumulator_) / static_cast<float>(wire_rate);
            if (block_.len == 0) block_.captured = at(f);
            block_.samples[block_.len] = left + (prev_left - left) * w;
            block_.samples[block_.len + 1] = right + (prev_right - right) * w;
            block_.len += 2;
            ++frame_counter_;
            if (block_.len == block_capacity) offer();
        }
        previous_left_ = left;
        previous_right_ = right;
        has_previous_ = true;
    }
    // Never hold sound back for the next callback: a short block now beats 3 ms more latency.
    if (block_.len > 0) offer();
}

BlockReceiver::Wait BlockReceiver::wait(Block& out, std::chrono::microseconds timeout) {
    auto& ch = *channel_;
    // After the close, take what is left without waiting; the close's release makes it visible.
    if (ch.closed.load(std::memory_order_acquire)) return ch.queue.try_dequeue(out) ? Wait::block : Wait::closed;
    if (ch.queue.wait_dequeue_timed(out, timeout)) return Wait::block;
    if (ch.closed.load(std::memory_order_acquire)) return ch.queue.try_dequeue(out) ? Wait::block : Wait::closed;
    return Wait::timeout;
}

BlockReceiver::Wait BlockReceiver::wait(Block& out, std::chrono::microseconds timeout, std::span<const int> also) {
    auto& ch = *channel_;
    std::array<pollfd, 1 + max_also> fds{};
    std::size_t watched = 1;
    for (int fd : also.first(std::min(also.size(), max_also)))
        if (fd >= 0) fds[watched++] = {fd, POLLIN, 0};
    if (ch.wake < 0 || watched == 1) return wait(out, timeout);
    if (ch.closed.load(std::memory_order_acquire)) return ch.queue.try_dequeue(out) ? Wait::block : Wait::closed;
    if (ch.queue.try_dequeue(out)) return Wait::block;
    // A block queued after the look above has signalled already: the poll returns at once. A signal
    // can also be left from a block taken earlier without a poll: then it waits on.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec ts{static_cast<time_t>(seconds.count()),
                          static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        fds[0] = {ch.wake, POLLIN, 0};
        for (std::size_t i = 1; i < watched; ++i) fds[i].revents = 0;
        const int n = ::ppoll(fds.data(), watched, &ts, nullptr);
        if (n < 0 && errno != EINTR) return wait(out, timeout);
        if (fds[0].revents & POLLIN) ch.clear();
        if (ch.queue.try_dequeue(out)) return Wait::block;
        if (std::any_of(fds.begin() + 1, fds.begin() + static_cast<std::ptrdiff_t>(watched), [](const pollfd& f) { return f.revents != 0; }))
            return Wait::readable;
        if (ch.closed.load(std::memory_order_acquire)) return ch.queue.try_dequeue(out) ? Wait::block : Wait::closed;
        if (n == 0 || left == std::chrono::steady_clock::duration{}) return Wait::timeout;
    }
}

std::size_t BlockReceiver::size() const { return channel_->queue.size_approx(); }

}  // namespace quillotone::net
