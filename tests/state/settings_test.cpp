#include "state/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "process.hpp"
#include "small_disk.hpp"

namespace quillotone::settings {
namespace {

namespace fs = std::filesystem;

TEST(Settings, VolumeReadingRules) {
    struct Case {
        std::optional<std::string> text;
        std::uint16_t volume;
    } cases[] = {
        {" 150\n", 150},     // surrounding white space removed
        {"250", 200},        // capped
        {"+7", 7},           // one leading plus
        {"0", 0},
        {"65535", 200},
        {"70000", 100},      // above 16 bits
        {"-5", 100},
        {"++7", 100},
        {"+", 100},
        {"abc", 100},
        {"1 2", 100},
        {"", 100},
        {std::nullopt, 100},  // missing file
    };
    for (auto& c : cases) EXPECT_EQ(parse_volume(c.text), c.volume) << c.text.value_or("<missing>");
}

TEST(Settings, ModeAndStartupMatchExactly) {
    EXPECT_EQ(parse_mode("stream"), Mode::stream);
    EXPECT_EQ(parse_mode("listen"), Mode::listen);
    EXPECT_EQ(parse_mode("stream\n"), Mode::choose);
    EXPECT_EQ(parse_mode("off"), Mode::choose);
    EXPECT_EQ(parse_mode(std::nullopt), Mode::choose);
    EXPECT_EQ(parse_startup("off"), false);
    EXPECT_EQ(parse_startup("off\n"), true);  // only exactly "off" is off
    EXPECT_EQ(parse_startup(""), true);
    EXPECT_EQ(parse_startup(std::nullopt), std::nullopt);
}

// What a typed or saved speaker delay may be; each refusal says which of the two things is wrong.
TEST(Settings, SpeakerDelayParsing) {
    const std::string not_a_number = "Speaker delay must be a whole number of milliseconds, like 40 or -20";
    const std::string out_of_range = "Speaker delay must be from -50 to 200 ms";
    struct Case {
        const char* text;
        std::optional<int> ms;  // nullopt: refused
        const std::string* message = nullptr;
    } cases[] = {
        {"0", 0},
        {"40", 40},
        {"+40", 40},             // the sign the panel shows
        {"-20", -20},
        {"\u221220", -20},       // a typeset minus, copied from a page
        {" 35\n", 35},           // surrounding white space removed
        {"-50", -50},            // both ends are in range
        {"200", 200},
        {"-0", 0},
        {"007", 7},
        {"201", std::nullopt, &out_of_range},
        {"-51", std::nullopt, &out_of_range},
        {"99999999999999999999", std::nullopt, &out_of_range},  // beyond any integer: still a number
        {"", std::nullopt, &not_a_number},
        {"ms", std::nullopt, &not_a_number},
        {"40ms", std::nullopt, &not_a_number},
        {"4.5", std::nullopt, &not_a_number},
        {"1e2", std::nullopt, &not_a_number},
        {"--5", std::nullopt, &not_a_number},
        {"+-5", std::nullopt, &not_a_number},
        {"+", std::nullopt, &not_a_number},
        {"4 0", std::nullopt, &not_a_number},
        {"0x10", std::nullopt, &not_a_number},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse_speaker_delay(c.text);
        if (c.ms) {
            ASSERT_TRUE(r) << r.error().report();
            EXPECT_EQ(*r, *c.ms);
        } else {
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error().report(), *c.message);
        }
    }
}

class SettingsDir : public ::testing::Test {
protected:
    fs::path dir() const { return fs::path(tmp.path()); }
    void put(const std::string& name, const std::string& value) { std::ofstream(dir() / name, std::ios::binary) << value; }
    testing::TempDir tmp;
};

TEST_F(SettingsDir, ReadGivesNothingForMissingOrInvalidUtf8) {
    put("mode", "listen");
    put("bad", "\xff\xfe");
    EXPECT_EQ(read(dir(), "mode"), "listen");
    EXPECT_EQ(read(dir(), "bad"), std::nullopt);
    EXPECT_EQ(read(dir(), "missing"), std::nullopt);
}

// A file edited by hand usually ends in a line feed (a Windows editor's in CR LF): one is not part of
// the value. Only one: what else the file holds is the value's own.
TEST_F(SettingsDir, OneTrailingLineFeedIsNotPartOfTheValue) {
    struct Case {
        const char* file;
        std::string content;
        std::optional<std::string> value;
    } cases[] = {
        {"mode", "listen", "listen"},
        {"mode", "listen\n", "listen"},
        {"mode", "listen\r\n", "listen"},
        {"mode", "listen\n\n", "listen\n"},     // only one
        {"mode", "listen\r", "listen\r"},        // a carriage return alone stays
        {"mode", "\n", ""},
        {"output", "pulse:speakers\n", "pulse:speakers"},
        {"startup", "off\r\n", "off"},
    };
    for (const auto& c : cases) {
        put(c.file, c.content);
        EXPECT_EQ(read(dir(), c.file), c.value) << c.content;
    }
    put("mode", "listen\n");
    EXPECT_EQ(parse_mode(read(dir(), "mode")), Mode::listen);
    put("startup", "off\n");
    EXPECT_EQ(parse_startup(read(dir(), "startup")), false);
    put("output", "pulse:\xff\n");  // not UTF-8: read as the bytes are, less the line feed
    EXPECT_EQ(read_raw(dir(), "output"), "pulse:\xff");
    put("target", std::string(64, 'a') + "\n");
    auto key = read_target(dir());
    ASSERT_TRUE(key && key->has_value());
    EXPECT_EQ((**key)[31], 0xaa);
}

// The saved speaker delay: what the command or the window wrote, an editor's line feed, and 0 for
// anything else (nothing of ours writes that).
TEST_F(SettingsDir, SpeakerDelayReading) {
    struct Case {
        std::optional<std::string> file;  // nullopt: none
        int ms;
    } cases[] = {
        {"40", 40},
        {"-20", -20},
        {"+15\n", 15},        // edited by hand
        {"200\r\n", 200},
        {"250", 0},           // out of range: not ours
        {"-60", 0},
        {"soon", 0},
        {"", 0},
        {"\xff", 0},          // not UTF-8
        {std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.value_or("<missing>"));
        fs::remove(dir() / "speaker-delay");
        if (c.file) put("speaker-delay", *c.file);
        EXPECT_EQ(read_speaker_delay(dir()), c.ms);
    }
}

TEST_F(SettingsDir, TargetDecoding) {
    EXPECT_EQ(read_target(dir()).value(), std::nullopt);  // missing
    put("target", "");
    EXPECT_EQ(read_target(dir()).value(), std::nullopt);  // empty
    put("target", std::string(64, 'A'));
    auto key = read_target(dir());
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->has_value());
    EXPECT_EQ((**key)[0], 0xAA);
    put("target", std::string(62, 'a'));
    EXPECT_EQ(read_target(dir()).error().message(), "Select the computer again");
    put("target", std::string(64, 'z'));
    EXPECT_FALSE(read_target(dir()));
}

// The computers a send to several resumes: "targets" as the sender writes it or as edited by hand,
// and "target" alone where the list is missing or belongs to an earlier choice.
TEST_F(SettingsDir, TargetsReading) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    const auto key = [](std::uint8_t byte) { Key k; k.fill(byte); return k; };
    struct Case {
        const char* why;
        std::optional<std::string> target, targets;  // nullopt: no file
        std::vector<Key> keys;                       // empty with `error`
        const char* error = nullptr;
    } cases[] = {
        {"as the sender writes it", a, a + "\n" + b + "\n" + c + "\n", {key(0xaa), key(0xbb), key(0xcc)}},
        {"edited: blank lines, spaces, CRLF, no last line feed", b, "\n " + a + "\r\n\n" + b, {key(0xaa), key(0xbb)}},
        {"a key given twice counts once", a, a + "\n" + b + "\n" + a + "\n", {key(0xaa), key(0xbb)}},
        {"no list: the paired computer alone", a, std::nullopt, {key(0xaa)}},
        {"a list without the paired computer is an earlier choice's", c, a + "\n" + b + "\n", {key(0xcc)}},
        {"no paired computer: none, whatever the list", std::nullopt, a + "\n", {}},
        {"an empty paired computer: none", "", a + "\n", {}},
        {"a line that is not a key", a, a + "\n" + b.substr(1) + "\n", {}, "Line 2 of the remembered computers is not a computer’s key: select them again"},
        {"a line that is not hexadecimal", a, a + "\n\nkitchen\n", {}, "Line 3 of the remembered computers is not a computer’s key: select them again"},
        {"nine computers", a, [] { std::string t; for (char d : std::string("123456789")) t += std::string(64, d) + "\n"; return t; }() + a,
         {}, "More than 8 remembered computers: select them again"},
        {"the paired computer's own error first", std::string(62, 'a'), a, {}, "Select the computer again"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        fs::remove(dir() / "target");
        fs::remove(dir() / "targets");
        if (k.target) put("target", *k.target);
        if (k.targets) put("targets", *k.targets);
        auto read = read_targets(dir());
        if (k.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), k.error);
            // Nothing is lost: the files stay for the user to look at.
            EXPECT_EQ(files::read(dir() / "targets").value_or("<missing>"), *k.targets);
        } else {
            ASSERT_TRUE(read) << read.error().report();
            EXPECT_EQ(*read, k.keys);
        }
    }
    // What the reader takes back is what the writer's text holds.
    put("target", a);
    put("targets", targets_text({key(0xaa), key(0xcc)}));
    EXPECT_EQ(read_targets(dir()).value(), (std::vector<Key>{key(0xaa), key(0xcc)}));
}

TEST_F(SettingsDir, HomeCreatesParentsAndTightensPermissionsEveryTime) {
    auto home_dir = dir() / "not" / "yet";
    ::setenv("HOME", home_dir.c_str(), 1);
    auto made = home();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, home_dir / ".quillotone");
    ::chmod(made->c_str(), 0755);
    ASSERT_TRUE(home());
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The pairing key is owner-only: written so from its first byte, whatever mode an older key file had,
// as every setting is, and a looser one left by an older version is tightened at the next start.
TEST_F(SettingsDir, TheKeyIsOwnerOnly) {
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    ASSERT_TRUE(write(dir(), "key", "0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(write(dir(), "mode", "listen"));
    EXPECT_EQ(mode(dir() / "key"), 0600u);
    EXPECT_EQ(mode(dir() / "mode") & 0600, 0600u);

    ::chmod((dir() / "key").c_str(), 0644);
    ASSERT_TRUE(write(dir(), "key", "fedcba9876543210fedcba9876543210"));
    EXPECT_EQ(mode(dir() / "key"), 0600u);

    ::setenv("HOME", dir().c_str(), 1);
    auto settings = home();
    ASSERT_TRUE(settings);
    put(".quillotone/key", "0123456789abcdef0123456789abcdef");
    ::chmod((*settings / "key").c_str(), 0664);
    ::chmod((*settings / "..").c_str(), 0755);
    ASSERT_TRUE(home());
    EXPECT_EQ(mode(*settings / "key"), 0600u);
    EXPECT_EQ(read(*settings, "key"), "0123456789abcdef0123456789abcdef");
}

// Every file of the settings directory refuses a link: writing names the file, reading gives the
// default, and the link's target is neither read nor written nor its mode taken.
TEST_F(SettingsDir, EverySettingRefusesALink) {
    const fs::path theirs = dir() / "elsewhere";
    for (const char* name : {"output", "volume", "mode", "startup", "key", "target", "hint", "error.log"}) {
        SCOPED_TRACE(name);
        put("elsewhere", "theirs");
        ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
        fs::create_symlink(theirs, dir() / name);
        auto w = write(dir(), name, "ours");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().report(), "Cannot write " + (dir() / name).string() + ": it is a symbolic link");
        EXPECT_EQ(read(dir(), name), std::nullopt);
        EXPECT_TRUE(exists(dir(), name));
        Batch batch(dir());
        EXPECT_EQ(batch.add(name, "ours").error().report(), w.error().report());
        EXPECT_TRUE(fs::is_symlink(dir() / name));
        EXPECT_EQ(*files::read(theirs), "theirs");
        struct stat st {};
        ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
    // The sender panel's reading of the paired computer reports it rather than taking another file's.
    auto target = read_target(dir());
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().message(), "it is a symbolic link");
}

// Values that cannot all be written change nothing: on a real full disk (a tmpfs of a few pages) and
// where a value's place is taken by what a file cannot replace. Once all are written, they all change.
TEST(SettingsBatch, WritesAllOrNothing) {
    testing::SmallDisk disk(16);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const fs::path d = disk.path();
    auto file = [&](const char* name) { return files::read(d / name).value_or("<missing>"); };
    const std::string old_hint = "192.168.1.7";
    auto reset = [&] {
        fs::remove(d / "filler");
        fs::remove_all(d / "volume");
        ASSERT_TRUE(write(d, "hint", old_hint));
        ASSERT_TRUE(write(d, "mode", "listen"));
    };
    struct Case {
        const char* what;
        std::size_t free_pages;  // each non-empty value takes one while both exist
        bool volume_is_folder;
        bool written;
    } cases[] = {
        {"a full disk", 0, false, false},
        {"room for one value of three", 1, false, false},
        {"room for two of three", 2, false, false},
        {"a folder where a value goes", 8, true, false},
        {"room for all", 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        if (c.volume_is_folder) fs::create_directories(d / "volume" / "inside");
        disk.fill(c.free_pages);
        Batch batch(d);  // still held below: a failed batch leaves no temporary even before it goes
        Status s = batch.add("hint", "192.168.1.20");
        if (s) s = batch.add("mode", "stream");
        if (s) s = batch.add("volume", "150");
        if (s) s = batch.commit();
        EXPECT_EQ(s.ok(), c.written) << (s ? "" : s.error().report());
        EXPECT_EQ(file("hint"), c.written ? "192.168.1.20" : old_hint);
        EXPECT_EQ(file("mode"), c.written ? "stream" : "listen");
        if (!c.volume_is_folder) {
            EXPECT_EQ(file("volume"), c.written ? "150" : "<missing>");
        }
        for (const auto& e : fs::directory_iterator(d))
            EXPECT_FALSE(files::is_temporary_name(e.path().filename().string())) << e.path();
    }
    // The failure names the file and says why.
    reset();
    disk.fill(0);
    Batch batch(d);
    EXPECT_EQ(batch.add("hint", "192.168.1.20").error().report(),
              "Cannot write " + (d / "hint").string() + ": No space left on device");
    // Removing what new values replace needs no room.
    EXPECT_TRUE(remove(d, "hint"));
    EXPECT_TRUE(remove(d, "hint"));  // already gone
    EXPECT_FALSE(exists(d, "hint"));
}

// Without a usable HOME nothing is created, not even in the current directory.
TEST_F(SettingsDir, HomeNeedsAUserDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir());
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
        auto missing = home();
        ASSERT_FALSE(missing) << (value ? "empty" : "unset");
        EXPECT_EQ(missing.error().message(), "Missing user directory");
    }
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(dir()));
}

// A HOME that cannot hold the settings: the error names the folder, with the system's reason.
TEST_F(SettingsDir, AnUnusableHomeIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount and another user need root";
    std::ofstream(dir() / "plain-file") << "x";
    fs::create_directories(dir() / "has-file");
    std::ofstream(dir() / "has-file" / ".quillotone") << "x";
    fs::create_directories(dir() / "read-only");
    fs::create_directories(dir() / "not-mine");
    ::chmod((dir() / "not-mine").c_str(), 0755);
    ::chmod(dir().c_str(), 0755);
    struct Case {
        const char* what;
        fs::path home;
        const char* reason;
        bool read_only_mount, other_user;
    } cases[] = {
        {"HOME is a file", dir() / "plain-file", "Not a directory", false, false},
        {"a file where the folder goes", dir() / "has-file", "Not a directory", false, false},
        {"a read-only file system", dir() / "read-only", "Read-only file system", true, false},
        {"another user's folder", dir() / "not-mine", "Permission denied", false, true},
    };
    for (const auto& c : cases) {
        const std::string expected = "Cannot use " + (c.home / ".quillotone").string() + ": " + c.reason;
        const int code = testing::in_child([&] {
            if (c.read_only_mount &&
                (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("none", c.home.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0))
                return 2;
            if (c.other_user && ::setuid(65534) != 0) return 3;
            ::setenv("HOME", c.home.c_str(), 1);
            auto r = home();
            return !r && r.error().report() == expected ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << c.what << ": expected " << expected;
    }
}

// What a crashed writer leaves goes at the next start; settings and anything else stay.
TEST_F(SettingsDir, HomeRemovesOnlyStaleTemporaries) {
    ::setenv("HOME", dir().c_str(), 1);
    const fs::path settings = dir() / ".quillotone";
    fs::create_directories(settings);
    const std::time_t old = std::time(nullptr) - stale_temporary_age.count() - 60;
    const std::time_t young = std::time(nullptr) - 5;
    struct Case {
        std::string name;
        std::time_t modified;
        bool removed;
    } cases[] = {
        {files::temporary_name("volume"), old, true},   // the writer's own pattern
        {files::temporary_name("error.log"), old, true},
        {files::temporary_name("output"), young, false}, // may still be renamed by another process
        {"volume", old, false},                          // settings, however old
        {"audio.old", old, false},
        {"window.layout", old, false},                   // looks temporary only at a glance
        {"volume.tmp-Ab12C", old, false},
        {".tmp-Ab12Cd", old, false},
    };
    for (const auto& c : cases) {
        std::ofstream(settings / c.name) << "x";
        const timespec times[2] = {{c.modified, 0}, {c.modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (settings / c.name).c_str(), times, 0), 0);
    }
    const std::string dir_like = files::temporary_name("mode");  // not a regular file
    fs::create_directory(settings / dir_like);
    const timespec times[2] = {{old, 0}, {old, 0}};
    ::utimensat(AT_FDCWD, (settings / dir_like).c_str(), times, 0);

    ASSERT_TRUE(home());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(settings / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(settings / dir_like));
}

// Settings written from two threads at once: new ones are owner-only (0600) although the umask would
// allow 0644, as is the one rewritten meanwhile, and the umask is the same throughout.
TEST_F(SettingsDir, ConcurrentWritersKeepTheirModes) {
    // In memory where there is a tmpfs, so that the writers meet often.
    struct MemoryDir {
        char path[40] = "/dev/shm/quillotone-settings-XXXXXX";
        const char* made = ::mkdtemp(path);
        ~MemoryDir() {
            if (made) fs::remove_all(made);
        }
    } memory;
    const fs::path d = memory.made ? fs::path(memory.made) : dir();
    const mode_t saved = ::umask(022);
    ASSERT_TRUE(files::write_atomic(d / "identity", "secret", 0600));
    std::atomic<bool> writing{true};
    std::thread other([&] {
        for (int i = 0; i < 20000; ++i) (void)write(d, "identity", std::to_string(i));
        writing = false;
    });
    int written = 0, wrong = 0;
    for (; writing || written == 0; ++written) {
        const std::string name = "new" + std::to_string(written % 100);
        fs::remove(d / name);
        struct stat st {};
        if (!write(d, name, "1") || ::stat((d / name).c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) ++wrong;
    }
    other.join();
    EXPECT_EQ(wrong, 0) << "of " << written;
    struct stat st {};
    ASSERT_EQ(::stat((d / "identity").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::umask(saved), 022u);
}

// A writer killed at any moment leaves the old value or the new one, never a torn mix.
TEST_F(SettingsDir, KilledWriterNeverLeavesATruncatedSetting) {
    const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
    ASSERT_TRUE(write(dir(), "volume", a));
    for (int round = 0; round < 20; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) (void)write(dir(), "volume", i % 2 ? a : b);
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 1500));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        auto content = files::read(dir() / "volume");
        ASSERT_TRUE(content);
        EXPECT_TRUE(*content == a || *content == b) << "round " << round << ": " << content->size() << " bytes";
    }
}

}  // namespace
}  // namespace quillotone::settings
