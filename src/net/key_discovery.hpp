// Pairing-key discovery: one broadcast probe, then about 0.9 s of answers from receivers in the
// pairing-key mode. Blocking; runs on the calling thread (the command line).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quillotone::net {

// The most receivers one discovery lists (the first to answer): a bound on what answers from ever
// new addresses can make of the list.
inline constexpr std::size_t max_receivers = 64;

// The answering receivers' addresses, sorted as text, each once.
Result<std::vector<std::string>> discover();

}  // namespace quillotone::net
