#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace quillotone {

class FilesTest : public ::testing::Test {
protected:
    // In memory where there is a tmpfs: without waiting for a disk, writers run often enough that
    // a race between them shows.
    void SetUp() override {
        char in_memory[] = "/dev/shm/quillotone-files-XXXXXX";
        char on_disk[] = "/tmp/quillotone-files-XXXXXX";
        const char* made = mkdtemp(in_memory);
        dir_ = made ? made : mkdtemp(on_disk);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeValueAndLeavesNoTemporaryFile) {
    auto p = dir_ / "volume";
    ASSERT_TRUE(files::write_atomic(p, "150 and more"));
    ASSERT_TRUE(files::write_atomic(p, "70"));
    EXPECT_EQ(*files::read(p), "70");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1);
}

// The umask as the kernel holds it, read without setting it (Linux).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    ADD_FAILURE() << "no Umask line";
    return 0;
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(FilesTest, NewFilesTakeTheUmaskWhichStaysAsItWas) {
    struct Case {
        mode_t umask;
        std::optional<mode_t> existing;  // the target's mode before the write, none = no target yet
        mode_t requested;
        mode_t result;
    } cases[] = {
        {022, std::nullopt, 0666, 0644},  // an ordinary setting
        {077, std::nullopt, 0666, 0600},  // a stricter umask applies too
        {022, std::nullopt, 0600, 0600},  // an owner-only file
        {000, std::nullopt, 0640, 0640},
        {022, 0600, 0666, 0600},          // an existing file keeps its mode...
        {022, 0666, 0666, 0666},          // ...also bits the umask would take from a new one
        {077, 0644, 0600, 0644},
    };
    const mode_t saved = ::umask(022);
    int n = 0;
    for (const auto& c : cases) {
        const auto p = dir_ / ("case" + std::to_string(n++));
        if (c.existing) {
            std::ofstream(p) << "old";
            ASSERT_EQ(::chmod(p.c_str(), *c.existing), 0);
        }
        ::umask(c.umask);
        ASSERT_TRUE(files::write_atomic(p, "new", c.requested));
        EXPECT_EQ(current_umask(), c.umask) << p;
        EXPECT_EQ(mode_of(p), c.result) << p;
        EXPECT_EQ(*files::read(p), "new");
    }
    ::umask(saved);
}

// Another thread creating files while settings are written gets the umask it expects, every time.
TEST_F(FilesTest, WritesLeaveOtherThreadsFilesAlone) {
    const mode_t saved = ::umask(022);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 40000; ++i) (void)files::write_atomic(dir_ / "volume", std::to_string(i));
        writing = false;
    });
    int wrong_modes = 0, wrong_umasks = 0, created = 0;
    const auto other = dir_ / "other";
    while (writing) {
        ::unlink(other.c_str());
        int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        struct stat st {};
        ::fstat(fd, &st);
        ::close(fd);
        ++created;
        if ((st.st_mode & 0777) != 0644) ++wrong_modes;
        if (current_umask() != 022) ++wrong_umasks;
    }
    writer.join();
    EXPECT_GT(created, 0);
    EXPECT_EQ(wrong_modes, 0);
    EXPECT_EQ(wrong_umasks, 0);
    EXPECT_EQ(mode_of(dir_ / "volume"), 0644u);
    ::umask(saved);
}

TEST(TemporaryName, WriterAndCleanerAgreeOnThePattern) {
    for (const char* name : {"volume", "audio.log", "x"}) {
        const std::string t = files::temporary_name(name);
        EXPECT_TRUE(files::is_temporary_name(t)) << t;
        EXPECT_EQ(t.rfind(std::string(name) + ".tmp-", 0), 0u) << t;
    }
    EXPECT_NE(files::temporary_name("volume"), files::temporary_name("volume"));
    struct Case {
        const char* name;
        bool temporary;
    } cases[] = {
        {"volume.tmp-Ab12Cd", true},
        {"error.log.tmp-000000", true},
        {"volume", false},             // settings themselves
        {"audio.log", false},
        {"audio.old", false},
        {"window.layout", false},      // a dot and six letters is not enough
        {"volume.tmp-Ab12C", false},   // five
        {"volume.tmp-Ab12Cd7", false}, // seven
        {".tmp-Ab12Cd", false},        // no name before it
        {"volume.tmp-Ab_2Cd", false},  // not a letter or digit
        {"volume.tmp_Ab12Cd", false},
        {"volume.TMP-Ab12Cd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(files::is_temporary_name(c.name), c.temporary) << c.name;
}

TEST_F(FilesTest, FailuresCarryTheOperatingSystemText) {
    auto r = files::read(dir_ / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory");
    auto w = files::write_atomic(dir_ / "no" / "such" / "dir", "x");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "No such file or directory");
}

TEST(Utf8, AcceptsValidAndRejectsMalformedSequences) {
    struct Case { std::string text; bool valid; } cases[] = {
        {"plain", true},
        {"caf\xc3\xa9 \xe2\x80\x99 \xf0\x9f\x8e\xb5", true},
        {"\xc3", false},              // truncated
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
    };
    for (auto& c : cases) EXPECT_EQ(files::valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace quillotone
