// Control request plaintexts as the receive loop hands them to the control server.
#include <cstdlib>

#include "net/control/request.hpp"

using namespace quillotone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = control::parse_request(std::span(data, size));
    if (!body) return 0;
    if (body->volume && *body->volume > 200) std::abort();
    // What the server understood is what a client asking for it would send.
    auto again = control::parse_request(control::build_request(body->volume, body->output_token()));
    if (!again || *again != *body) std::abort();
    return 0;
}
