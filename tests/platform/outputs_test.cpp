// Listing outputs and the outputs/output commands against real servers, and every entry point's
// answer when no server is reachable.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/guarded.hpp"
#include "platform/backend.hpp"
#include "platform/platform.hpp"
#include "process.hpp"
#include "server_test.hpp"

namespace quillotone::platform {
namespace {

using testing::ServerTest;

class Outputs : public ServerTest {};

TEST_P(Outputs, EverySinkButOursInServerOrderAndTheCommands) {
    auto& s = start({{"speakers_left", "Speakers"}, {"phones", "Headphones"}, {"speakers_right", "Speakers"}});
    // A capture sink of ours is never offered as an output.
    s.load_sink({"quillotone_capture", "Quillotone capture"});

    auto list = outputs();
    ASSERT_TRUE(list) << list.error().report();
    EXPECT_EQ(*list, (std::vector<Output>{{id("speakers_left"), "Speakers"},
                                          {id("phones"), "Headphones"},
                                          {id("speakers_right"), "Speakers"}}));
    auto named = named_outputs();
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, (std::vector<Output>{{id("speakers_left"), "Speakers (1)"},
                                           {id("phones"), "Headphones"},
                                           {id("speakers_right"), "Speakers (2)"}}));

    testing::TempDir home;
    testing::ProcessOptions o;
    o.env = s.client_env();
    o.env["HOME"] = home.path();
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), QUILLOTONE_EXE);
        return testing::run_process(args, o);
    };
    // The program takes PipeWire natively wherever its daemon answers.
    auto listed = run({"outputs"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "[[\"" + program_id("speakers_left") + "\",\"Speakers\"],[\"" + program_id("phones") +
                              "\",\"Headphones\"],[\"" + program_id("speakers_right") + "\",\"Speakers\"]]\n");

    const auto output_file = std::filesystem::path(home.path()) / ".quillotone" / "output";
    auto chosen = run({"output", program_id("phones")});
    EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
    auto content = [&] {
        std::ifstream f(output_file);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    EXPECT_EQ(content(), program_id("phones"));
    // The other sound-server backend's id of a sink names it too (a selection saved before PipeWire
    // was reached natively, or after), and is saved as listed.
    EXPECT_EQ(listed_id(native() ? "pulse:phones" : "pipewire:phones"), id("phones"));
    std::filesystem::remove(output_file);
    auto other = run({"output", program_id("phones").starts_with("pulse:") ? "pipewire:phones" : "pulse:phones"});
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(content(), program_id("phones"));
    // Names and our capture sink are not ids; the file keeps its value.
    for (const std::string& unknown_id :
         {std::string("Headphones"), std::string("phones"), program_id("quillotone_capture")}) {
        auto unknown = run({"output", unknown_id});
        EXPECT_EQ(unknown.exit_code, 1);
        EXPECT_EQ(unknown.err, "Unknown output\n");
        EXPECT_EQ(content(), program_id("phones"));
    }
}

QUILLOTONE_ON_EVERY_SERVER(Outputs);

// Each entry point of the seam on a backend that finds no server: the reason, in the words the
// user sees.
void expect_no_server(const std::string& reason) {
    const std::string refused = "No sound server (" + reason + ")";
    auto list = outputs();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().report(), refused);
    auto named = named_outputs();
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().report(), refused);

    Guarded<std::string> output;
    const PlaybackLink link{[] { return true; }, output, [](std::span<float>, const RenderTime&) {}};
    auto played = play(link, "");
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().report(), refused);
    auto paced = pace("Speakers");
    ASSERT_FALSE(paced);
    EXPECT_EQ(paced.error().report(), refused);

    // The sender ends its activity on an error that mentions recording.
    CaptureTarget target{[](std::uint32_t) {}, [](const float*, std::size_t, unsigned, Instant) {}};
    auto captured = capture([] { return true; }, target);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().report(), "Cannot start recording: no sound server (" + reason + ")");
}

TEST(NoServer, EveryEntryPointSaysSo) {
    testing::TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + dir.path() + "/missing").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    use_backend(pulse_backend());
    expect_no_server("Connection refused");
    use_backend(pipewire_backend());
    expect_no_server("PipeWire is not running");
    use_backend(nullptr);

    // Without a PipeWire daemon the program takes PulseAudio.
    testing::ProcessOptions o;
    o.env["HOME"] = dir.path();
    o.env["XDG_RUNTIME_DIR"] = dir.path();
    o.env["PULSE_SERVER"] = "unix:" + dir.path() + "/missing";
    for (std::vector<std::string> args : {std::vector<std::string>{"outputs"}, {"output", "pulse:x"}, {"pace", "X"}}) {
        args.insert(args.begin(), QUILLOTONE_EXE);
        auto r = testing::run_process(args, o);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "No sound server (Connection refused)\n");
    }
}

}  // namespace
}  // namespace quillotone::platform
