// Sending to nearby computers from the application: find the computers nearby, publish them for
// the window, wait for the user's choice (or take the remembered computers, or the only one that
// answers) and run the sender towards them on a thread of its own; after an error, say so and
// start over.
// Runs on the application's worker thread until the activity's run stops or recording fails.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <readerwriterqueue/readerwritercircularbuffer.h>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/ip.hpp"
#include "net/nearby/device.hpp"
#include "state/run.hpp"

namespace quillotone::activity {

// The computers the user chose, by their keys, in the order chosen: always the whole choice, so
// that the latest one counts. Empty: none.
using Choice = std::vector<net::PublicKey>;

// What the latest pass found, for the window; replaced whole at every pass.
struct Nearby {
    Nearby() = default;
    Nearby(std::vector<net::nearby::Device> d, bool l, Choice c = {})
        : devices(std::move(d)), looking(l), chosen(std::move(c)) {}

    std::vector<net::nearby::Device> devices;  // the computers to pick from, in order
    // Looking, with no computer to pick: none answered, or the paired one did not, or discovery
    // failed. The window then offers to add a receiver by its address.
    bool looking = false;
    // The choice the loop sends to or waits for; a new choice then applies at once. Empty while the
    // user picks (a choice is made by "Play on …"), and while the one computer sent to is the only
    // one nearby (nothing to pick: no list).
    Choice chosen;
    bool operator==(const Nearby&) const = default;
};
using NearbyList = Guarded<Nearby>;
// The choices the user made: offered without waiting (the window offers a refused one again), taken
// by the loop with a timed wait, the latest of those waiting.
using PickQueue = moodycamel::BlockingReaderWriterCircularBuffer<Choice>;
// Addresses of receivers given by hand: probed directly in every pass of this run from then on,
// like the "hint" setting. Offered without waiting; the loop reads them between its waits for a
// pick and starts a new pass at once.
using AddressQueue = moodycamel::BlockingReaderWriterCircularBuffer<IpAddress>;

inline std::shared_ptr<PickQueue> make_pick_queue() { return std::make_shared<PickQueue>(4); }
inline std::shared_ptr<AddressQueue> make_address_queue() { return std::make_shared<AddressQueue>(4); }

// The remembered computers ("targets", or the paired "target") are taken as soon as any of them
// answers; the others join the send as they come online, and discovery goes on while sending so
// that a choice may change (through the sender's wanted set) without a restart.
// Returns success when the run stops; an error only for what ends the activity: an unreadable or
// invalid "target", or a failure to record this computer's sound (any other sender error is shown
// with " · Retrying" and the computer is looked for again).
Status send_nearby(Run run, const std::filesystem::path& home, std::shared_ptr<NearbyList> nearby,
                   std::shared_ptr<PickQueue> picks, std::shared_ptr<AddressQueue> addresses);

// The label of each device: its name as shown, with the address in parentheses when another's name
// is the same or confusable with it.
std::vector<std::string> device_labels(const std::vector<net::nearby::Device>& devices);

}  // namespace quillotone::activity
