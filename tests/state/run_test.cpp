#include "state/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "state/changes.hpp"
#include "process.hpp"

namespace quillotone {
namespace {

namespace fs = std::filesystem;

class RunTest : public ::testing::Test {
protected:
    fs::path log() const { return fs::path(tmp.path()) / "audio.log"; }
    fs::path old() const { return fs::path(tmp.path()) / "audio.old"; }
    // Reads the current log without its time stamps: "1700000000 A" gives "A". A line with no
    // space stays whole, because npos + 1 wraps to 0.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(log());
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }
    testing::TempDir tmp;
};

// Only a receiving run has an engine; a volume set before it starts is the one it starts at.
TEST_F(RunTest, TheEngineComesWithReceivingAtTheVolumeSetBefore) {
    // The name is qualified because the test body is a member of a class derived from
    // ::testing::Test, whose own Run() would otherwise be found first.
    quillotone::Run run("", log());
    EXPECT_EQ(*run.engine().lock(), nullptr);
    // There is no engine yet, so the volume has to be kept in the run until start_engine() picks
    // it up; 150 percent becomes a factor of 1.5.
    ASSERT_TRUE(change_volume(tmp.path(), &run, 150, Save::later));
    run.start_engine();
    ASSERT_NE(*run.engine().lock(), nullptr);
    EXPECT_FLOAT_EQ((*run.engine().lock())->volume(), 1.5f);
    ASSERT_TRUE(change_volume(tmp.path(), &run, 50, Save::later));
    EXPECT_FLOAT_EQ((*run.engine().lock())->volume(), 0.5f);
}

// A fresh run has no speaker delay and does not play in sync. A change in range is saved and
// reaches the run; one out of range changes neither.
TEST_F(RunTest, SpeakerDelayChangesReachTheSettingAndTheRun) {
    quillotone::Run run("", log());
    EXPECT_EQ(*run.speaker_delay_ms().lock(), 0);
    EXPECT_EQ(*run.sync().lock(), SyncView{});
    EXPECT_FALSE(run.sync().lock()->in_sync);

    ASSERT_TRUE(change_speaker_delay(tmp.path(), &run, 120));
    EXPECT_EQ(files::read(fs::path(tmp.path()) / "speaker-delay").value_or(""), "120");
    EXPECT_EQ(*run.speaker_delay_ms().lock(), 120);
    ASSERT_TRUE(change_speaker_delay(tmp.path(), &run, -35, Save::later));  // a press still held
    EXPECT_EQ(*run.speaker_delay_ms().lock(), -35);
    EXPECT_EQ(files::read(fs::path(tmp.path()) / "speaker-delay").value_or(""), "120");

    for (const int wrong : {201, -51}) {
        const Status c = change_speaker_delay(tmp.path(), &run, wrong);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().report(), "Speaker delay must be from -50 to 200 ms");
        EXPECT_EQ(*run.speaker_delay_ms().lock(), -35);
        EXPECT_EQ(files::read(fs::path(tmp.path()) / "speaker-delay").value_or(""), "120");
    }
    // Clones share it, as they share the volume.
    EXPECT_EQ(*run.clone().speaker_delay_ms().lock(), -35);
}

TEST_F(RunTest, StatusLogsOnlyChanges) {
    quillotone::Run run("", log());
    run.status(Phase::none, "A");
    run.status(Phase::none, "A");
    run.status(Phase::none, "A");
    run.status(Phase::none, "B");
    run.status(Phase::none, "A");
    EXPECT_EQ(lines(), (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_EQ(run.status_text(), "A");
}

TEST_F(RunTest, LogLineFormat) {
    EXPECT_EQ(log_line(1700000000, "Waiting for audio"), "1700000000 Waiting for audio\n");
    EXPECT_EQ(log_line(-3, "x"), "0 x\n");  // a clock before 1970 reads 0
    EXPECT_EQ(log_line(5, "two\nlines"), "5 two\nlines\n");  // nothing is escaped
    quillotone::Run run("", log());
    run.log("hello");
    auto text = files::read(log());
    ASSERT_TRUE(text);
    auto space = text->find(' ');
    ASSERT_NE(space, std::string::npos);
    // Shows that the stamp is in whole seconds since 1970 and comes from the real clock.
    EXPECT_GT(std::stoll(text->substr(0, space)), 1'600'000'000);
    EXPECT_EQ(text->substr(space), " hello\n");
}

TEST_F(RunTest, RotatesOnlyPastTheLimit) {
    quillotone::Run run("", log());
    // Exactly at the limit the file is still appended to, even though the new line takes it past
    // the limit.
    std::ofstream(log(), std::ios::binary) << std::string(log_limit, 'x');
    run.log("kept");
    EXPECT_FALSE(fs::exists(old()));
    // "0 kept" and its newline are 7 bytes with a one-digit stamp; the 9 makes up for today's
    // ten-digit stamps, so the file grows by 16 bytes.
    EXPECT_EQ(fs::file_size(log()), log_limit + std::string("0 kept\n").size() + 9);

    std::ofstream(log(), std::ios::binary | std::ios::trunc) << std::string(log_limit + 1, 'y');
    // An older generation is already there, to show that rotation replaces it: its size afterwards
    // is that of the rotated log alone.
    std::ofstream(old(), std::ios::binary) << "older generation";
    run.log("fresh");
    EXPECT_EQ(fs::file_size(old()), log_limit + 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"fresh"}));
}

TEST_F(RunTest, UnwritableLogNeverFailsTheCaller) {
    quillotone::Run run("", fs::path(tmp.path()) / "missing-folder" / "audio.log");
    run.status(Phase::waiting_for_audio, "Waiting for audio");
    EXPECT_EQ(run.status_text(), "Waiting for audio");
}

// The log holds peers' addresses: a new one is owner-only whatever the umask allows, and an older
// one readable by others is tightened at the next line.
TEST_F(RunTest, TheLogIsOwnerOnly) {
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    const mode_t saved = ::umask(0);
    quillotone::Run run("", log());
    run.log("first");
    EXPECT_EQ(mode(log()), 0600u);
    ::chmod(log().c_str(), 0644);
    run.log("second");
    ::umask(saved);
    EXPECT_EQ(mode(log()), 0600u);
    EXPECT_EQ(lines(), (std::vector<std::string>{"first", "second"}));
}

// A link where the log belongs is never followed: the line is lost (logging never fails its caller)
// and append_log says why, naming the file; the link's target is neither written nor rotated away.
// A link where the previous generation goes is replaced as it stands, its target left alone.
TEST_F(RunTest, TheLogIsNeverWrittenThroughALink) {
    const fs::path theirs = fs::path(tmp.path()) / "theirs";
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "past the rotation limit" : "small");
        std::ofstream(theirs, std::ios::binary | std::ios::trunc) << std::string(big ? log_limit + 1 : 6, 't');
        fs::remove(log());
        fs::create_symlink(theirs, log());
        quillotone::Run run("", log());
        run.status(Phase::waiting_for_audio, "Waiting for audio");
        EXPECT_EQ(run.status_text(), "Waiting for audio");
        auto a = append_log(log(), "1 Playing from 10.0.0.2\n");
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().report(), "Cannot write " + log().string() + ": it is a symbolic link");
        EXPECT_TRUE(fs::is_symlink(log()));
        EXPECT_EQ(fs::file_size(theirs), big ? log_limit + 1 : 6);
        EXPECT_FALSE(fs::exists(old()));
    }

    fs::remove(log());
    std::ofstream(log(), std::ios::binary) << std::string(log_limit + 1, 'y');
    std::ofstream(theirs, std::ios::binary | std::ios::trunc) << "theirs";
    fs::create_symlink(theirs, old());
    quillotone::Run run("", log());
    run.log("fresh");
    EXPECT_FALSE(fs::is_symlink(old()));
    EXPECT_EQ(fs::file_size(old()), log_limit + 1);
    EXPECT_EQ(*files::read(theirs), "theirs");
    EXPECT_EQ(lines(), (std::vector<std::string>{"fresh"}));
}

TEST_F(RunTest, ClonesShareEverythingButTheLogPath) {
    quillotone::Run a("pulse:x", log());
    quillotone::Run b = a.clone();
    b.status(Phase::playing, "Playing from 10.0.0.2");
    *b.volume().lock() = 150;
    EXPECT_EQ(a.status_text(), "Playing from 10.0.0.2");
    EXPECT_EQ(*a.volume().lock(), 150);
    EXPECT_EQ(*a.output().lock(), "pulse:x");
    EXPECT_TRUE(a.running());
    b.stop();
    EXPECT_FALSE(a.running());
    EXPECT_EQ(a.home(), fs::path(tmp.path()));
}

TEST_F(RunTest, TryLockFailsWhileAnotherThreadHoldsTheLock) {
    // The guard must stay alive until the thread is joined. The attempt is made from a second
    // thread because trying a std::mutex its own thread already holds is undefined.
    quillotone::Run run("", log());
    auto held = run.remote().lock();
    bool got = true;
    std::thread([&] { got = static_cast<bool>(run.remote().try_lock()); }).join();
    EXPECT_FALSE(got);
}

TEST_F(RunTest, ConcurrentLinesNeverMix) {
    quillotone::Run run("", log());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) run.log(std::string(300, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    auto all = lines();
    // 4 threads times 200 lines. At 312 bytes a line that is about 250 kB, which has to fit
    // without a rotation, as lines() reads the current log alone.
    ASSERT_EQ(all.size(), 800u);
    // Each line must be 300 copies of its own first letter, so a line torn by another thread shows
    // up whatever the order of the lines.
    for (auto& l : all) EXPECT_EQ(l, std::string(300, l[0]));
}

// Readers of the status line (the window, the control server) run beside its writers; each sees a
// whole line, one of those set, with the phase it was set with.
TEST_F(RunTest, TheStatusLineIsReadWhileAnotherThreadSetsIt) {
    quillotone::Run run("", log());
    run.status(Phase::waiting_for_output, "Waiting for output");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            run.status(i % 2 ? Phase::waiting_for_output : Phase::playing, i % 2 ? "Waiting for output" : "Playing");
        done = true;
    });
    int seen = 0;
    while (!done) {
        const auto text = run.status_text();
        EXPECT_TRUE(text == "Playing" || text == "Waiting for output") << text;
        const auto line = run.status_line();
        EXPECT_EQ(line.phase == Phase::playing, line.text == "Playing") << line.text;
        ++seen;
    }
    writer.join();
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace quillotone
