// A UDP socket owned as a value: bind, connect, time-outs, broadcast, send and receive, with the
// operating system's errors as values. Receiving into a caller's buffer allocates nothing, so the
// receive loop can use it on its hot path. One thread uses a socket at a time; `duplicate` gives
// another thread its own handle on the same socket. With `set_timestamps` each datagram also says
// when the kernel took it in, on the monotonic clock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <ctime>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"

namespace quillotone {

class UdpSocket {
public:
    // A socket bound to `local` (IPv4 or IPv6 by the address's family).
    static Result<UdpSocket> bind(const Endpoint& local);

    UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), clocks_(other.clocks_) { other.fd_ = -1; }
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    ~UdpSocket();

    Status connect(const Endpoint& remote);
    Status set_timeout(std::chrono::microseconds timeout);  // receive time-out
    Status set_nonblocking(bool on);
    Status set_broadcast(bool on);
    Status set_receive_buffer(int bytes);
    Status set_send_buffer(int bytes);
    // Each datagram received then says which interface it came in on.
    Status set_packet_info(bool on);
    // Each datagram received then carries the instant the kernel took it in (SO_TIMESTAMPNS), before
    // it waited in the socket's queue. The kernel stamps with the wall clock; it is brought onto the
    // monotonic clock with a pair of readings of both, taken together and again whenever a stamp is
    // more than `clock_pair_reach` from the last pair. The error is within half the pair's reading
    // (kept under 5 µs) plus what the wall clock was slewed by between pair and stamp (at most
    // 500 ppm of their distance, 50 µs over 100 ms; under a microsecond with a settled NTP); a step
    // of the wall clock misplaces only what was stamped before it and read after.
    Status set_timestamps(bool on);
    static constexpr auto clock_pair_reach = std::chrono::milliseconds(100);
    Result<UdpSocket> duplicate() const;
    Result<Endpoint> local_endpoint() const;

    // Sends on a connected socket / to an endpoint; the error is the operating system's.
    Status send(std::span<const std::uint8_t> data);
    Status send_to(std::span<const std::uint8_t> data, const Endpoint& to);
    // The same, never waiting for room in the socket's send buffer: a full buffer is an error
    // (EAGAIN) and the datagram is not sent.
    Status send_to_now(std::span<const std::uint8_t> data, const Endpoint& to);

    enum class Outcome { datagram, timeout, error };
    struct Received {
        Outcome outcome = Outcome::error;
        std::size_t size = 0;  // bytes stored; a longer datagram arrives cut to the buffer
        Endpoint from;
        int interface = 0;  // the interface index it came in on, with set_packet_info (IPv4); else 0
        std::optional<Instant> arrival;  // the kernel's stamp, with set_timestamps
        int err = 0;        // errno for Outcome::error
    };
    // One datagram, or a time-out (EAGAIN/EWOULDBLOCK/EINTR), or an error. Allocates nothing.
    Received receive(std::span<std::uint8_t> buffer);

    // Room for the ancillary data one datagram can carry: an IP_PKTINFO and a timestamp.
    static constexpr std::size_t control_size = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec));
    static_assert(control_size % alignof(cmsghdr) == 0, "each datagram's room starts aligned");

    // Room for the datagrams that one system call takes: under a flood a batch costs one call where
    // single datagrams cost one each. Large (about 34 kB): made once, before a loop.
    struct Batch {
        static constexpr std::size_t capacity = 16;
        static constexpr std::size_t datagram_capacity = 2048;  // a longer datagram arrives cut to it
        std::array<std::array<std::uint8_t, datagram_capacity>, capacity> data;
        std::array<Received, capacity> received;  // the first `count` are datagrams
        std::size_t count = 0;
        std::span<std::uint8_t> datagram(std::size_t i) { return std::span(data[i]).first(received[i].size); }

    private:
        friend class UdpSocket;
        std::array<mmsghdr, capacity> headers;
        std::array<iovec, capacity> vectors;
        std::array<sockaddr_storage, capacity> addresses;
        alignas(cmsghdr) std::array<std::array<std::uint8_t, control_size>, capacity> controls;
    };
    // Waits for one datagram as `receive` does, then takes those already queued behind it, up to
    // the batch's capacity. The outcome is `datagram` when `batch.count` > 0. Allocates nothing.
    Outcome receive(Batch& batch, int& err);

    int fd() const { return fd_; }

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    void read_control(msghdr& header, Received& r);
    Instant monotonic_of(const timespec& wall);

    int fd_ = -1;
    // The last pair of clock readings, in ns: the wall clock, and the monotonic one at that moment.
    struct ClockPair {
        std::int64_t wall = 0, monotonic = 0;
        bool taken = false;
    } clocks_;
};

}  // namespace quillotone
