// Discovery answers as nearby discovery reads them.
#include <arpa/inet.h>

#include <cstdlib>

#include "base/files.hpp"
#include "net/nearby/device.hpp"
#include "base/text.hpp"

using namespace quillotone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The source is the same for each input, so the outcome depends on the datagram alone; zeroing
    // the storage settles the fields not set below.
    sockaddr_storage source{};
    auto& in = reinterpret_cast<sockaddr_in&>(source);
    in.sin_family = AF_INET;
    in.sin_port = htons(48100);
    in.sin_addr.s_addr = htonl(0xc0a80114);  // 192.168.1.20

    auto device = net::nearby::accept_answer(std::span(data, size), source);
    // A refused answer ends the run normally; an accepted one must have a usable name.
    if (device) {
        const std::string& name = device->name;
        const std::size_t chars = text::count_chars(name);
        if (!files::valid_utf8(name) || chars < 1 || chars > 60 || text::has_control(name) ||
            text::trim(name) != name)
            std::abort();
    }
    return 0;
}
