// The timing rules of a stream, both ends, in one place: how a sender opens a stream and keeps it,
// and when a receiver lets one go. Pure constants; any thread.
#pragma once

#include <chrono>

namespace quillotone::net {

// ---- Sender
// The handshake: a hello, then a wait for its acknowledgement, at most this often. Against a silent
// receiver the stream gives up after about two seconds ("Computer unavailable"); a receive error
// (the port reported unreachable) moves straight to the next attempt.
inline constexpr int handshake_attempts = 5;
inline constexpr auto handshake_wait = std::chrono::milliseconds(400);
// The hello is repeated this often while streaming, with a fresh nonce; its acknowledgement says that
// the receiver still listens.
inline constexpr auto keep_alive = std::chrono::seconds(1);
// More than this many whole seconds without an acknowledgement of the current hello: the receiver is
// gone ("Receiver disconnected"): four keep-alives in a row went unanswered.
inline constexpr auto ack_timeout = std::chrono::seconds(4);
// The longest wait for a captured block in one pass of the loop, which bounds how late the sender
// notices a stop, a keep-alive due or a datagram waiting when no sound comes.
inline constexpr auto block_wait = std::chrono::milliseconds(50);

// ---- Extension frames, both ends
// An accepted offer binds the receiver's extension frames for this long after the accept. The sender
// offers again with every keep-alive and the receiver accepts each offer, so up to four lost accepts
// in a row cost nothing; after that neither side sends repair traffic until the next accept.
inline constexpr auto extension_binding_lifetime = std::chrono::seconds(5);

// ---- Receiver
// Two seconds without accepted audio: another sender may take over, and the status falls back.
inline constexpr auto silence = std::chrono::seconds(2);
// How long one receive waits, which bounds how late the receive loop notices a stop.
inline constexpr auto receive_wait = std::chrono::milliseconds(200);
// The statistics line in the activity log.
inline constexpr auto statistics_every = std::chrono::seconds(30);

}  // namespace quillotone::net
