// How a nearby sending activity ends: a receiver (the real receive loop, in a network namespace of
// its own, on the null audio backend) takes the stream, while the sender's recording fails in each
// way it can. A failed recording ends the activity with its error; a stream that fails for any other
// reason is shown with " · Retrying" and tried again. And a receiver that no broadcast reaches is
// found once its address is given.
#include "activity/nearby_send.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <functional>
#include <stdexcept>
#include <utility>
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
            target.deliver(block.data(), block.size(), 2, now());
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
            result = send_nearby(run.clone(), sender_home_.path(), std::make_shared<NearbyList>(), make_pick_queue(),
                                 make_address_queue());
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

// Two computers on one cable but in different subnets, each with a route to the other's and no
// default route: the sender's broadcasts stay in its own subnet (255.255.255.255 has no route at
// all), so the receiver answers only a probe sent to its address. Given that address, the loop
// probes it from the next pass on, which starts at once, and takes the only computer that answers.
TEST(NearbySendByAddress, AReceiverThatNoBroadcastReachesIsFoundOnceItsAddressIsGiven) {
    ASSERT_GE(sodium_init(), 0);
    testing::Network net("qnsa");
    if (net.loopback()) GTEST_SKIP() << "needs network namespaces (root)";
    const testing::Host sender_host = net.add_host("10.79.1.1/24", false);
    const testing::Host receiver_host = net.add_host("10.79.2.1/24", false);
    for (const auto& [host, other] : {std::pair{sender_host, "10.79.2.0/24"}, std::pair{receiver_host, "10.79.1.0/24"}})
        ASSERT_EQ(testing::run_process({"/usr/sbin/ip", "-n", host.netns, "route", "add", other, "dev", "eth0"}).exit_code, 0);
    platform::use_backend(std::make_shared<Recording>(nullptr));

    testing::TempDir receiver_home, sender_home;
    quillotone::Run receiver_run("", fs::path(receiver_home.path()) / "audio.log");
    auto identity = net::nearby::Identity::load(receiver_home.path());
    ASSERT_TRUE(identity);
    std::thread receiver;
    {
        testing::InNamespace in(receiver_host);
        receiver = std::thread([run = receiver_run.clone(), source = net::Source::nearby(std::move(*identity))]() mutable {
            (void)receive(std::move(run), std::move(source));
        });
    }
    ASSERT_TRUE(eventually([&] { return receiver_run.status_text() == "Waiting for audio"; }, 5s))
        << receiver_run.status_text();

    quillotone::Run run("", fs::path(sender_home.path()) / "audio.log");
    auto nearby = std::make_shared<NearbyList>();
    auto addresses = make_address_queue();
    Status result;
    std::thread sender;
    {
        testing::InNamespace in(sender_host);
        sender = std::thread([&, run = run.clone()] {
            result = send_nearby(run.clone(), sender_home.path(), nearby, make_pick_queue(), addresses);
        });
    }
    // A whole pass without the address: nobody answered, and the window may offer to add one.
    const bool alone = eventually([&] { return run.status_text() == "Choose “Play sound here” on the other computer."; }, 10s);
    EXPECT_TRUE(alone) << run.status_text();
    EXPECT_EQ(*nearby->lock(), (Nearby{{}, true}));
    EXPECT_TRUE(addresses->try_enqueue(*IpAddress::parse(receiver_host.ip)));
    const bool found = eventually([&] { return run.status_text().starts_with("Sending to "); }, 10s);
    EXPECT_TRUE(found) << run.status_text();
    EXPECT_EQ(*nearby->lock(), (Nearby{{}, false}));
    // Its address is the one remembered, now that it is the computer sent to.
    EXPECT_EQ(files::read(fs::path(sender_home.path()) / "hint").value_or(""), receiver_host.ip);

    run.stop();
    sender.join();
    receiver_run.stop();
    receiver.join();
    platform::use_backend(nullptr);
    EXPECT_TRUE(result) << result.error().report();
    const auto log = files::read(run.log_path()).value_or("");
    EXPECT_NE(log.find("Looking for 10.79.2.1…"), std::string::npos) << log;
}

// A computer on no network (its one interface down): discovery can send no probe, and the status
// says why, in the system's words, for the window to tell it from a firewall's refusal. The list
// stays open to an address given by hand.
TEST(NearbySendByAddress, ADiscoveryThatCanSendNothingSaysWhy) {
    testing::Network net("qnsx");
    if (net.loopback()) GTEST_SKIP() << "needs network namespaces (root)";
    const testing::Host host = net.add_host("10.79.3.1/24", false);
    ASSERT_EQ(testing::run_process({"/usr/sbin/ip", "-n", host.netns, "link", "set", "eth0", "down"}).exit_code, 0);
    testing::TempDir home;
    quillotone::Run run("", fs::path(home.path()) / "audio.log");
    auto nearby = std::make_shared<NearbyList>();
    Status result;
    std::thread sender;
    {
        testing::InNamespace in(host);
        sender = std::thread([&, run = run.clone()] {
            result = send_nearby(run.clone(), home.path(), nearby, make_pick_queue(), make_address_queue());
        });
    }
    const std::string why = "Looking for computers · Cannot reach the local network: Network is unreachable";
    EXPECT_TRUE(eventually([&] { return run.status_text() == why; }, 10s)) << run.status_text();
    EXPECT_EQ(*nearby->lock(), (Nearby{{}, true}));
    run.stop();
    sender.join();
    EXPECT_TRUE(result) << result.error().report();
}

}  // namespace
}  // namespace quillotone::activity
