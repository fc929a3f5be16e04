// Control replies as the sender's client reads them: the JSON reader on its own, and the whole
// Remote::reply path with the input sealed as a genuine reply to the pending request.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/control/remote.hpp"

using namespace quillotone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto reply = control::parse_reply(text)) {
        // Whatever was accepted is written back within its limits, read again, and written the
        // same; with texts short enough that even escaped they fit, read as the same value.
        if (reply->volume > 200) std::abort();
        const std::string written = control::write_reply(*reply);
        auto again = control::parse_reply(written);
        if (!again || control::write_reply(*again) != written) std::abort();
        const bool within = reply->outputs.size() <= control::reply_max_outputs &&
                            reply->message.size() <= 10 &&
                            std::all_of(reply->outputs.begin(), reply->outputs.end(),
                                        [](const control::OutputEntry& o) { return o.name.size() <= 10; });
        if (within && *again != *reply) std::abort();
    }

    static const CipherKey key = [] {
        CipherKey k;
        k.data()[0] = 1;
        return k;
    }();
    control::Remote remote;
    remote.open = true;
    auto request = remote.next(net::StreamId{7}, 1, Instant{});
    if (!request) std::abort();
    remote.reply(key, std::span(data, size), Instant{});  // random bytes never open
    if (remote.state) std::abort();

    if (auto datagram = control::seal_reply(key, std::span(*request).first<net::nonce_size>(), text)) {
        remote.reply(key, *datagram, Instant{});
        if (remote.state.has_value() != control::parse_reply(text).has_value()) std::abort();
    }
    return 0;
}
