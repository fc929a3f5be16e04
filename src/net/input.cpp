#include "net/input.hpp"

#include <readerwriterqueue/readerwritercircularbuffer.h>

#include <algorithm>
#include <atomic>

namespace quillotone::net {
namespace detail {

// One producer (the capture callback) and one consumer (the sender loop). moodycamel's circular
// buffer holds exactly `capacity` items in storage allocated here, once; try_enqueue never
// allocates or waits, and wait_dequeue_timed sleeps on a semaphore.
struct BlockChannel {
    moodycamel::BlockingReaderWriterCircularBuffer<Block> queue{block_queue_capacity};
    std::atomic<bool> closed{false};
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
        if (channel_) channel_->closed.store(true, std::memory_order_release);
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
    if (channel_) channel_->closed.store(true, std::memory_order_release);
}

void Input::set_source_rate(std::uint32_t rate) { source_rate_ = std::max(rate, lowest_source_rate); }

void Input::offer() {
    // A full queue loses the block: the callback must never wait for the sender.
    if (channel_) (void)channel_->queue.try_enqueue(block_);
    block_.len = 0;
    block_.position = frame_counter_;
}

void Input::capture(const float* samples, std::size_t count, std::size_t channels) {
    if (channels == 0) return;
    const std::size_t frames = count / channels;
    if (frames == 0) return;

    const std::uint64_t rate = source_rate_;
    block_.len = 0;
    block_.position = frame_counter_;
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

std::size_t BlockReceiver::size() const { return channel_->queue.size_approx(); }

}  // namespace quillotone::net
