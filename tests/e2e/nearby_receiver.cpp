// A receiver in the nearby mode as the window starts one, for the two-computer tests: settings from
// HOME, volume and output applied, identity loaded; Ctrl-C or SIGTERM ends it cleanly.
#include <sodium.h>

#include <cstdio>

#include "activity/receive_loop.hpp"
#include "state/run.hpp"
#include "state/settings.hpp"
#include "main/signals.hpp"
#include "net/nearby/identity.hpp"
#include "net/source.hpp"

using namespace quillotone;

int main() {
    if (sodium_init() < 0) return 1;
    auto home = settings::home();
    if (!home) return 1;
    Run run(settings::read(*home, "output").value_or(""), *home / "audio.log");
    std::uint16_t volume = settings::parse_volume(settings::read(*home, "volume"));
    *run.volume().lock() = volume;
    (*run.engine().lock())->set_volume(volume);
    auto identity = net::nearby::Identity::load(*home);
    if (!identity) {
        std::fprintf(stderr, "%s\n", identity.error().report().c_str());
        return 1;
    }
    auto result = cli::until_signal(run, [&] { return activity::receive(run.clone(), net::Source::nearby(std::move(*identity))); });
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().report().c_str());
        return 1;
    }
    return 0;
}
