#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A link where a private file belongs is refused by every operation, whether it points at a file or
// at nothing yet: the error says so, the link stays a link, and what it points at is neither written,
// created, nor read.
TEST_F(FilesTest, PrivateFilesRefuseALinkAndLeaveItsTargetAlone) {
    const auto theirs = dir_ / "theirs";
    struct Op {
        const char* name;
        std::function<std::optional<Error>(const std::filesystem::path&)> run;
    };
    auto error_of = [](auto&& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
    const Op ops[] = {
        {"read", [&](const auto& p) { return error_of(files::read_private(p)); }},
        {"write", [&](const auto& p) { return error_of(files::write_private(p, "ours")); }},
        {"append", [&](const auto& p) { return error_of(files::append_private(p, "ours\n")); }},
        {"stage", [&](const auto& p) { return error_of(files::stage_private(p, "ours")); }},
    };
    for (const auto& op : ops) {
        for (bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(op.name) + (dangling ? ", dangling link" : ", link to a file"));
            std::filesystem::remove(theirs);
            if (!dangling) {
                std::ofstream(theirs) << "theirs";
                ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
            }
            const auto link = dir_ / "audio.log";
            std::filesystem::remove(link);
            std::filesystem::create_symlink(theirs, link);
            const auto e = op.run(link);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->report(), "it is a symbolic link");
            EXPECT_TRUE(std::filesystem::is_symlink(link));
            if (dangling) {
                EXPECT_FALSE(std::filesystem::exists(theirs));
            } else {
                EXPECT_EQ(*files::read(theirs), "theirs");
                EXPECT_EQ(mode_of(theirs), 0666u);
            }
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_FALSE(files::is_temporary_name(entry.path().filename().string())) << entry.path();
}

// Nor is anything else that is not a regular file taken for one: a FIFO is refused at once (no open
// waits for a writer), a directory is not replaced.
TEST_F(FilesTest, PrivateFilesAreRegularFiles) {
    const auto fifo = dir_ / "output";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(files::read_private(fifo).error().report(), "it is not a regular file");
    EXPECT_EQ(files::append_private(fifo, "x").error().report(), "it is not a regular file");
    const auto folder = dir_ / "mode";
    std::filesystem::create_directory(folder);
    EXPECT_EQ(files::write_private(folder, "listen").error().report(), "Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Whatever they write is 0600: new files whatever the umask would allow or take, existing ones
// tightened (or given back the owner's write) whatever they had.
TEST_F(FilesTest, PrivateFilesAreOwnerOnly) {
    const mode_t saved = ::umask(022);
    int n = 0;
    for (mode_t mask : {0000, 0022, 0077, 0777}) {
        for (std::optional<mode_t> existing : {std::optional<mode_t>(), std::optional<mode_t>(0644),
                                               std::optional<mode_t>(0666), std::optional<mode_t>(0400)}) {
            for (bool append : {false, true}) {
                const auto p = dir_ / ("case" + std::to_string(n++));
                if (existing) {
                    std::ofstream(p) << "old\n";
                    ASSERT_EQ(::chmod(p.c_str(), *existing), 0);
                }
                ::umask(mask);
                ASSERT_TRUE(append ? files::append_private(p, "new\n") : files::write_private(p, "new\n")) << p;
                ::umask(022);
                EXPECT_EQ(mode_of(p), 0600u) << p << " umask " << mask << " existing " << existing.value_or(0);
                EXPECT_EQ(*files::read_private(p), existing && append ? "old\nnew\n" : "new\n") << p;
            }
        }
    }
    ::umask(saved);
}

// write_atomic, for files outside the settings (the sign-in entry, the installed program), replaces
// a link as it stands: the new file gets the mode asked for, never the link target's.
TEST_F(FilesTest, AtomicWriteNeverTakesALinkTargetsMode) {
    const auto theirs = dir_ / "theirs";
    std::ofstream(theirs) << "theirs";
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    const auto link = dir_ / "entry";
    std::filesystem::create_symlink(theirs, link);
    const mode_t saved = ::umask(022);
    ASSERT_TRUE(files::write_atomic(link, "ours", 0644));
    ::umask(saved);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(mode_of(link), 0644u);
    EXPECT_EQ(*files::read(link), "ours");
    EXPECT_EQ(*files::read(theirs), "theirs");
    EXPECT_EQ(mode_of(theirs), 0666u);
}

// A staged value changes nothing until committed, and leaves nothing behind when dropped.
TEST_F(FilesTest, StagedValuesChangeNothingUntilCommitted) {
    const auto p = dir_ / "hint";
    ASSERT_TRUE(files::write_private(p, "old"));
    {
        auto staged = files::stage_private(p, "new");
        ASSERT_TRUE(staged);
        EXPECT_EQ(*files::read_private(p), "old");
    }
    EXPECT_EQ(*files::read_private(p), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
    auto staged = files::stage_private(p, "new");
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(*files::read_private(p), "new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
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
