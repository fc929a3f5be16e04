// The receive loop takes no memory once its stream plays, also while it changes the status line:
// its output lost and back, its sender gone silent. Counts every operator new and delete made on the
// loop's thread, with a real sender streaming to it over UDP on the null audio backend.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "activity/receive_loop.hpp"
#include "activity/sender_loop.hpp"
#include "base/files.hpp"
#include "child.hpp"
#include "netns.hpp"
#include "null_backend.hpp"
#include "process.hpp"

namespace {
std::atomic<pid_t> counted_thread{0};
std::atomic<long> allocations{0};

void count() {
    thread_local const pid_t self = ::gettid();
    if (self == counted_thread.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// These replace the library's allocation functions, so malloc/free pair up by construction; GCC
// cannot see that across its inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    count();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (p) count();
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace quillotone::activity {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

const std::string pairing_key = "00112233445566778899aabbccddeeff";

TEST(ReceiveLoop, TakesNoMemoryWhileItsStatusChanges) {
    ASSERT_GE(sodium_init(), 0);
    testing::Network net("qrla");
    if (net.loopback()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    const testing::Host host = net.add_host("10.78.3.1");
    testing::InNamespace inside(host);
    platform::NullAudio audio;
    audio.tone_hz = 440;
    auto backend = std::make_shared<platform::NullBackend>(audio);
    platform::use_backend(backend);
    testing::TempDir home;

    quillotone::Run receiving("null:speakers", home.path() + "/receive.log");
    std::atomic<pid_t> loop_thread{0};
    std::thread receiver([&] {
        loop_thread = ::gettid();
        EXPECT_TRUE(receive(receiving.clone(), net::Source::key(pairing_key)));
    });
    // Listening before the sender's handshake starts (it gives up after two seconds).
    ASSERT_TRUE(eventually([&] { return receiving.status_text() == "Waiting for audio"; }, 5s));
    auto sending = std::make_unique<quillotone::Run>("", home.path() + "/send.log");
    std::thread sender([run = sending->clone()] { (void)activity::send(run, "127.0.0.1", pairing_key); });
    ASSERT_TRUE(eventually([&] { return receiving.status_text() == "Playing from 127.0.0.1"; }, 5s))
        << receiving.status_text();

    counted_thread = loop_thread.load();
    backend->set_outputs({{"null:headphones", "Null Headphones"}});
    EXPECT_TRUE(eventually([&] { return receiving.phase() == Phase::waiting_for_output; }, 5s))
        << receiving.status_text();
    backend->set_outputs({{"null:speakers", "Null Speakers"}});
    EXPECT_TRUE(eventually([&] { return receiving.status_text() == "Playing from 127.0.0.1"; }, 5s))
        << receiving.status_text();
    sending->stop();
    sender.join();
    EXPECT_TRUE(eventually([&] { return receiving.status_text() == "Waiting for audio"; }, 5s))
        << receiving.status_text();
    counted_thread = 0;
    EXPECT_EQ(allocations.load(), 0);

    receiving.stop();
    receiver.join();
    platform::use_backend(nullptr);
    // Every status line reached the log, in order, and the last statistics after them.
    const std::string log = files::read(home.path() + "/receive.log").value_or("");
    const auto playing = log.find("Playing from 127.0.0.1"), lost = log.find("Waiting for output", playing),
               back = log.find("Playing from 127.0.0.1", lost), silent = log.find("Waiting for audio", back);
    EXPECT_NE(silent, std::string::npos) << log;
    EXPECT_NE(log.find("packets", silent), std::string::npos) << log;
}

}  // namespace
}  // namespace quillotone::activity
