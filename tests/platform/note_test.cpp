// The note a PipeWire capture keeps in the daemon's metadata: what it writes reads back the same,
// and a note spoiled by another client (anyone may write that metadata) is no note at all.
#include <gtest/gtest.h>

#include "platform/pipewire/restore.hpp"

namespace quillotone::platform::pipewire {
namespace {

TEST(CaptureNote, ReadsBackWhatItWroteAndNothingSpoiled) {
    Note n;
    n.pid = 4242;
    n.serial = 77;
    n.configured = Property{"Spa:String:JSON", "{\"name\":\"speakers\"}"};
    n.targets[31] = {501, std::nullopt};
    n.targets[32] = {502, Property{"Spa:Id", "12"}};
    EXPECT_EQ(decode(encode(n)), n);  // without a volume, as before the volume was kept
    n.volume_sink = "speakers \"left\"";
    n.volume = Volume{{0.125f, 0.33333334f}, true};
    EXPECT_EQ(decode(encode(n)), n);

    const std::string head = R"({"pid":4242,"serial":77,"configured":null,"targets":[],"volume":)";
    for (const std::string volume : {R"({"channels":[0.5],"mute":false})",             // no sink
                                     R"({"sink":"s","channels":[],"mute":false})",      // no channel
                                     R"({"sink":"s","channels":["loud"],"mute":false})",
                                     R"({"sink":"s","channels":[0.5],"mute":"no"})",
                                     R"({"sink":"s","channels":[0.5],"gain":2})",       // unknown member
                                     R"([0.5])"}) {
        EXPECT_EQ(decode(head + volume + "}"), std::nullopt) << volume;
    }
    EXPECT_TRUE(decode(head + R"({"sink":"s","channels":[0.5,1e-3],"mute":false}})"));

    // A note written before the streams' serials were kept: matched by id when restored.
    const auto old = decode(R"({"pid":4242,"serial":77,"configured":null,"targets":[[31,null],[32,{"type":"Spa:Id","value":"12"}]]})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->targets.at(31), (Moved{SPA_ID_INVALID, std::nullopt}));
    EXPECT_EQ(old->targets.at(32), (Moved{SPA_ID_INVALID, Property{"Spa:Id", "12"}}));
    EXPECT_FALSE(decode(R"({"pid":4242,"targets":[[31,"x",null]]})"));
}

}  // namespace
}  // namespace quillotone::platform::pipewire
