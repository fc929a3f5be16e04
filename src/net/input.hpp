// The input adapter: the capture callback hands it sound at the device's rate, it converts to the
// wire rate and offers Blocks to a bounded queue of 24 that the sender loop drains. Input::capture
// runs on the audio callback thread and is real-time safe (no allocation, no waiting);
// BlockReceiver::wait runs on the sender thread and blocks up to its time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "net/block.hpp"

namespace quillotone::net {

// 80 ms of sound: when the sender falls this far behind, blocks are lost at the capture side.
inline constexpr std::size_t block_queue_capacity = 24;

namespace detail {
struct BlockChannel;
}

class BlockReceiver;

class Input {
public:
    // A new block queue: the adapter on its sending end, and the receiving end for the sender loop.
    static std::pair<Input, BlockReceiver> create();

    Input(Input&& other) noexcept;
    Input& operator=(Input&& other) noexcept;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    // Closes the sending end: the receiver reports `closed` once it has taken what was queued.
    ~Input();

    // Frame rate of the captured sound, set before the first capture; at least 8,000 (lower
    // values are raised to it: a rate of 0 would never produce a frame).
    void set_source_rate(std::uint32_t rate);
    std::uint32_t source_rate() const { return source_rate_; }

    // Takes `count` interleaved samples of `channels` channels (at least 1): only whole frames
    // are used, the first channel is left, the second right (or left again for mono), others are
    // ignored. Offers every block as soon as it holds 320 samples and the rest at the end; a
    // block that finds the queue full is lost, and positions move on regardless.
    // `captured`: when the first of these frames entered the capture, the others following at the
    // source rate; each block carries the instant of its own first frame.
    void capture(const float* samples, std::size_t count, std::size_t channels, Instant captured = {});

private:
    explicit Input(std::shared_ptr<detail::BlockChannel> channel);
    void offer();

    std::shared_ptr<detail::BlockChannel> channel_;
    Block block_;                        // the block being filled
    std::uint64_t accumulator_ = 0;      // phase in 1 / (source rate × 48,000) s
    bool has_previous_ = false;
    float previous_left_ = 0, previous_right_ = 0;
    std::uint32_t frame_counter_ = 0;    // frames produced at the wire rate; wraps
    std::uint32_t source_rate_ = wire_rate;
};

class BlockReceiver {
public:
    enum class Wait { block, timeout, closed, readable };

    // One consumer only: the queue is single-producer, single-consumer.
    BlockReceiver(BlockReceiver&&) noexcept = default;
    BlockReceiver& operator=(BlockReceiver&&) noexcept = default;
    BlockReceiver(const BlockReceiver&) = delete;
    BlockReceiver& operator=(const BlockReceiver&) = delete;

    // Takes the next block into `out`, waiting up to `timeout` for one. `closed` once the Input
    // is gone and everything it queued has been taken.
    Wait wait(Block& out, std::chrono::microseconds timeout);
    // The same, but also returns `readable` as soon as one of the descriptors `also` (sockets) has
    // something to read, so that one thread serves them all without delay; a block waiting comes
    // first. A negative descriptor is left out; at most `max_also` are watched.
    static constexpr std::size_t max_also = 8;
    Wait wait(Block& out, std::chrono::microseconds timeout, std::span<const int> also);
    Wait wait(Block& out, std::chrono::microseconds timeout, int also) { return wait(out, timeout, std::span(&also, 1)); }

    // Blocks waiting now (approximate when the other side is busy).
    std::size_t size() const;

private:
    friend class Input;
    explicit BlockReceiver(std::shared_ptr<detail::BlockChannel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<detail::BlockChannel> channel_;
};

}  // namespace quillotone::net
