// The labels of the nearby computers a sender lists: names as shown, with the address wherever two
// labels would look the same.
#include <gtest/gtest.h>

#include "activity/nearby_send.hpp"

namespace quillotone::activity {
namespace {

net::nearby::Device device(std::string name, std::uint8_t last) {
    net::nearby::Device d;
    d.name = std::move(name);
    d.address = {192, 168, 1, last};
    return d;
}

TEST(DeviceLabels, LookAlikesGetTheirAddresses) {
    const std::string fffd = "\uFFFD";
    struct Case {
        const char* rule;
        std::vector<net::nearby::Device> devices;
        std::vector<std::string> labels;
    } cases[] = {
        {"distinct names", {device("studio", 20), device("kitchen", 21)}, {"studio", "kitchen"}},
        {"the same name", {device("studio", 20), device("studio", 21)},
         {"studio (192.168.1.20)", "studio (192.168.1.21)"}},
        // A zero-width character is shown as U+FFFD: the names no longer look alike.
        {"an invisible difference shows", {device("studio", 20), device("stu\u200Bdio", 21)},
         {"studio", "stu" + fffd + "dio"}},
        // Two names that differ only in characters that are both shown as U+FFFD look alike.
        {"differences that show alike", {device("stu\u200Bdio", 20), device("stu\u200Cdio", 21)},
         {"stu" + fffd + "dio (192.168.1.20)", "stu" + fffd + "dio (192.168.1.21)"}},
        {"an override", {device("\u202Eoiduts", 22)}, {fffd + "oiduts"}},
        {"another space", {device("Living Room", 20), device("Living\u00A0Room", 21)},
         {"Living Room (192.168.1.20)", "Living\u00A0Room (192.168.1.21)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(device_labels(c.devices), c.labels) << c.rule;
}

}  // namespace
}  // namespace quillotone::activity
