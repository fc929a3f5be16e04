#include "state/party.hpp"

#include <cmath>

namespace quillotone {

std::string state_text(const ReceiverRow& row) {
    switch (row.state) {
        case ReceiverState::joining: return "Joining…";
        case ReceiverState::in_sync: return "In sync";
        case ReceiverState::unscheduled: return "Not in sync · update Quillotone on " + row.name;
        case ReceiverState::on_its_own:
            return row.name + " needs " + std::to_string((row.need_us + 999) / 1000) + " ms · plays on its own";
        case ReceiverState::unavailable: return "Unavailable · retrying";
    }
    return {};
}

std::string delay_text(const Party& party) {
    if (party.delay_us == 0) return {};
    return "Delay " + std::to_string(static_cast<long>(std::lround(party.delay_us / 1000.0))) + " ms, set by the slowest link";
}

}  // namespace quillotone
