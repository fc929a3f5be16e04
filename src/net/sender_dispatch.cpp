#include "net/sender_dispatch.hpp"

#include "net/packets.hpp"

namespace quillotone::net {

Returned classify_returned(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id,
                           std::span<const std::uint8_t> datagram) {
    if (datagram.size() < sealing_overhead) return Returned::ignored;
    if (datagram.size() == ack_size) {
        if (auto id = open_ack(key, hello, datagram)) return *id == run_id ? Returned::ack : Returned::ignored;
        // A 56-byte control reply (a short JSON text) does not open as an acknowledgement.
    }
    return Returned::control;
}

}  // namespace quillotone::net
