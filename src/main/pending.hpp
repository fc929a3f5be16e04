// Operations of modules that are still being built, so the command line can already call them.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace quillotone::pending {

Status validate_key(std::string_view text);
bool local(const IpAddress& ip);

}  // namespace quillotone::pending
