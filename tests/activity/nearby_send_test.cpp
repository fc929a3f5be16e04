// How a nearby sending activity ends: a receiver (the real receive loop, in a network namespace of
// its own, on the null audio backend) takes the stream, while the sender's recording fails in each
// way it can. A failed recording ends the activity with its error; a stream that fails for any other
// reason is shown with " · Retrying" and tried again.
#include "activity/nearby_send.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "activity/receive_loop.hpp"
#include "base/files.hpp"
#include "child.hpp"
#include "net/nearby/identity.hpp"
#include "net/source.hpp"
#include "netns.hpp"
#include "platform/backend.hpp"
#include "null_backend.hpp"
#include "process.hpp"
#include "state/settings.hpp"

namespace quillotone::activity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using Capture = std::function<Status(const std::function<bool()>&, platform::CaptureTarget)>;

// The null backend, with a recording that does what a case asks.
class Recording final : public platform::Backend {
public:
    explicit Recording(Capture capture) : capture_(std::move(capture)) {}
    Result<std::vector<platform::Output>> outputs() override { return null_.outputs(); }
    Status play(const platform::PlaybackLink& link, const std::string& selection) override {
        return null_.play(link, selection);
    }
    Status pace(const std::string& name) override { return null_.pace(name); }
    Status capture(const std::function<bool()>& running, platform::CaptureTarget target) override {
        return capture_ ? capture_(running, std::move(target)) : null_.capture(running, std::move(target));
    }

private:
    platform::NullBackend null_{platform::NullAudio{.tone_hz = 440}};
    Capture capture_;
};

// Records `blocks` blocks' worth of the tone, then ends with `error`.
Capture records_then(int blocks, std::string error) {
    return [blocks, error](const std::function<bool()>& running, platform::CaptureTarget target) -> Status {
        target.set_source_rate(48000);
        std::vector<float> block(320, 0.1f);
        for (int i = 0; i < blocks && running(); ++i) {
            target.deliver(block.data(), block.size(), 2);
            std::this_thread::sleep_for(3ms);
        }
        return Error(error);
    };
}

class NearbySend : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lone_ = std::make_unique<testing::LoneHost>("qnsd", "10.79.1.1"); }
    static void TearDownTestSuite() { lone_.reset(); }
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        if (lone_->net.loopback()) GTEST_SKIP() << "needs a network namespace of its own (root)";
        in_host_.emplace(lone_->host);
    }
    void TearDown() override {
        stop_receiver();
        platform::use_backend(nullptr);
        in_host_.reset();
    }
    void start_receiver() {
        auto identity = net::nearby::Identity::load(receiver_home_.path());
        ASSERT_TRUE(identity);
        receiver_ = std::thread([run = receiver_run_.clone(), source = net::Source::nearby(std::move(*identity))]() mutable {
            (void)receive(std::move(run), std::move(source));
        });
    }
    void stop_receiver() {
        receiver_run_.stop();
        if (receiver_.joinable()) receiver_.join();
    }
    // Sends until the activity ends (or `stop` says to stop it); its result.
    Status send(const quillotone::Run& run, const std::function<bool()>& stop = [] { return false; }) {
        EXPECT_TRUE(settings::write(sender_home_.path(), "hint", lone_->host.ip));
        std::atomic<bool> done{false};
        Status result;
        std::thread sender([&] {
            result = send_nearby(run.clone(), sender_home_.path(), std::make_shared<NearbyList>(), make_pick_queue());
            done = true;
        });
        const bool ended = eventually([&] { return done || stop(); }, 20s);
        run.stop();
        sender.join();
        EXPECT_TRUE(ended) << "still " << run.status_text();
        return result;
    }

    static inline std::unique_ptr<testing::LoneHost> lone_;
    std::optional<testing::InNamespace> in_host_;
    testing::TempDir receiver_home_, sender_home_;
    quillotone::Run receiver_run_{"", fs::path(receiver_home_.path()) / "audio.log"};
    std::thread receiver_;
};

TEST_F(NearbySend, AFailedRecordingEndsTheActivityWithItsError) {
    struct Case {
        const char* what;
        Capture capture;
        std::string error;
    };
    const Case cases[] = {
        {"cannot start", records_then(0, "Cannot start recording: no sound server (Connection refused)"),
         "Cannot start recording: no sound server (Connection refused)"},
        {"stops while sending", records_then(100, "Recording stopped: the recording stream failed"),
         "Recording stopped: the recording stream failed"},
        {"throws", [](const std::function<bool()>&, platform::CaptureTarget) -> Status { throw std::runtime_error("x"); },
         "Capture failed"},
    };
    start_receiver();
    for (const auto& c : cases) {
        platform::use_backend(std::make_shared<Recording>(c.capture));
        quillotone::Run run("", fs::path(sender_home_.path()) / "audio.log");
        const Status result = send(run);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().report(), c.error) << c.what;
    }
}

TEST_F(NearbySend, AStreamThatFailsIsRetried) {
    platform::use_backend(std::make_shared<Recording>(nullptr));
    start_receiver();
    quillotone::Run run("", fs::path(sender_home_.path()) / "audio.log");
    bool sending = false;
    // Sending, then the receiver goes away: the sender says so and looks for it again.
    const Status result = send(run, [&] {
        if (!sending && run.status_text().starts_with("Sending to")) {
            sending = true;
            stop_receiver();
        }
        return sending && run.status_text() == "Waiting for your computer to come online";
    });
    EXPECT_TRUE(sending);
    EXPECT_TRUE(result) << result.error().report();
    const auto log = files::read(run.log_path()).value_or("");
    // The socket's error ("Connection refused": the receiver's port closed) or "Receiver disconnected".
    EXPECT_NE(log.find(" · Retrying", log.find("Sending to")), std::string::npos) << log;
}

}  // namespace
}  // namespace quillotone::activity
