// The labels of the nearby computers a sender lists: names as shown, with the address wherever two
// names would look the same.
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

// Which names get their addresses: the same name, and any two that ICU finds confusable.
TEST(DeviceLabels, ConfusableNamesGetTheirAddresses) {
    const std::string fffd = "\uFFFD";
    struct Case {
        const char* rule;
        std::vector<net::nearby::Device> devices;
        std::vector<std::string> labels;
    } cases[] = {
        {"distinct names", {device("studio", 20), device("kitchen", 21)}, {"studio", "kitchen"}},
        {"the same name", {device("studio", 20), device("studio", 21)},
         {"studio (192.168.1.20)", "studio (192.168.1.21)"}},
        {"a capital I for a small l", {device("Iiving room", 20), device("living room", 21)},
         {"Iiving room (192.168.1.20)", "living room (192.168.1.21)"}},
        {"a digit 1 for a small l", {device("k1tchen", 20), device("kltchen", 21)},
         {"k1tchen (192.168.1.20)", "kltchen (192.168.1.21)"}},
        {"rn for m", {device("rnusic", 20), device("music", 21)}, {"rnusic (192.168.1.20)", "music (192.168.1.21)"}},
        {"a Cyrillic letter", {device("studi\u043E", 20), device("studio", 21)},
         {"studi\u043E (192.168.1.20)", "studio (192.168.1.21)"}},
        // An invisible character is shown as U+FFFD, and the two still get their addresses.
        {"an invisible difference", {device("studio", 20), device("stu\u200Bdio", 21)},
         {"studio (192.168.1.20)", "stu" + fffd + "dio (192.168.1.21)"}},
        {"invisible characters of two kinds", {device("stu\u200Bdio", 20), device("stu\u202Edio", 21)},
         {"stu" + fffd + "dio (192.168.1.20)", "stu" + fffd + "dio (192.168.1.21)"}},
        // A character shown as U+FFFD, beside a name that holds U+FFFD itself: the labels are the same.
        {"labels that are the same text", {device("stu\uFFFDdio", 20), device("stu\u202Edio", 21)},
         {"stu" + fffd + "dio (192.168.1.20)", "stu" + fffd + "dio (192.168.1.21)"}},
        {"another space", {device("Living Room", 20), device("Living\u00A0Room", 21)},
         {"Living Room (192.168.1.20)", "Living\u00A0Room (192.168.1.21)"}},
        // Case alone is no look-alike to ICU here, nor is an accent.
        {"another case", {device("Studio", 20), device("studio", 21)}, {"Studio", "studio"}},
        {"an accent", {device("caf\u00E9", 20), device("cafe", 21)}, {"caf\u00E9", "cafe"}},
        {"an override alone", {device("\u202Eoiduts", 22)}, {fffd + "oiduts"}},
        // Only the look-alikes get addresses; a third name keeps its own.
        {"two of three", {device("Iiving room", 20), device("kitchen", 21), device("living room", 22)},
         {"Iiving room (192.168.1.20)", "kitchen", "living room (192.168.1.22)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(device_labels(c.devices), c.labels) << c.rule;
}

}  // namespace
}  // namespace quillotone::activity
