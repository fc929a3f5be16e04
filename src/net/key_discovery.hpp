// Pairing-key discovery: one broadcast probe, then about 0.9 s of answers from receivers in the
// pairing-key mode. Blocking; runs on the calling thread (the command line).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace quillotone::net {

// The answering receivers' addresses, sorted as text, each once.
Result<std::vector<std::string>> discover();

}  // namespace quillotone::net
