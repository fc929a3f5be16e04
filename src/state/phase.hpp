// What an activity is doing, as a value: set together with its status line, where the line is set,
// and read by whoever decides (the window, the headless application, the control server). The
// line is for people and may be reworded; decisions read this. Plain values, any thread.
#pragma once

#include <cstdint>

namespace quillotone {

enum class Phase : std::uint8_t {
    none,                // nothing said yet
    looking,             // a nearby sender looks for computers, waits for a pick or for its computer
    connecting,          // a sender's handshake ("Connecting")
    sending,             // a sender streams ("Sending to …")
    waiting_for_audio,   // a receiver listens and nothing plays ("Waiting for audio")
    playing,             // a receiver plays a sender's sound ("Playing from …")
    waiting_for_output,  // a receiver's output is missing ("Waiting for output · …")
    retrying,            // something failed and is tried again ("… · Retrying")
    failed,              // the activity ended with this error
};

}  // namespace quillotone
