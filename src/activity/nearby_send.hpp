// Sending to a nearby computer from the application: find the computers nearby, publish them for
// the window, wait for the user's pick (or take the paired computer, or the only one that answers)
// and run the sender towards it on a thread of its own; after an error, say so and start over.
// Runs on the application's worker thread until the activity's run stops or recording fails.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <readerwriterqueue/readerwritercircularbuffer.h>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "net/nearby/device.hpp"
#include "state/run.hpp"

namespace quillotone::activity {

// The computers found in the latest pass, for the window; replaced whole at every pass.
using NearbyList = Guarded<std::vector<net::nearby::Device>>;
// The computer the user picked: one slot, offered without waiting (a full queue drops the pick),
// taken by the loop with a timed wait.
using PickQueue = moodycamel::BlockingReaderWriterCircularBuffer<net::nearby::Device>;

inline std::shared_ptr<PickQueue> make_pick_queue() { return std::make_shared<PickQueue>(1); }

// Returns success when the run stops; an error only for what ends the activity: an unreadable or
// invalid "target", or a failure to record this computer's sound (any other sender error is shown
// with " · Retrying" and the computer is looked for again).
Status send_nearby(Run run, const std::filesystem::path& home, std::shared_ptr<NearbyList> nearby,
                   std::shared_ptr<PickQueue> picks);

// The label of each device: its name as shown, with the address in parentheses when another's name
// is the same or confusable with it.
std::vector<std::string> device_labels(const std::vector<net::nearby::Device>& devices);

}  // namespace quillotone::activity
