// Runs the real executable with a temporary HOME and checks exit status, output and files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/files.hpp"
#include "process.hpp"
#include "small_disk.hpp"

namespace quillotone {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

// Most tests here run the built executable in a new temporary home and compare exit status,
// stdout, stderr and the files under .quillotone with exact values. That folder is the state which
// successive runs in one test share: put() seeds it before a run and file() reads it back
// afterwards. expect_failure() compares stderr with error.log, so it has to look before another
// failing run replaces the log. Tests that expect a sign-in entry run install first, because
// configure and autostart refuse to write one without an installed copy.
class Cli : public ::testing::Test {
protected:
    // Callers pass the arguments without the program name, which is put in front here. The list is
    // taken by value, so a table of cases can be reused for trace text after the insert.
    ProcessResult run(std::vector<std::string> args, std::string input = "") {
        args.insert(args.begin(), QUILLOTONE_EXE);
        ProcessOptions o;
        o.env["HOME"] = home.path();
        o.env["XDG_CONFIG_HOME"] = std::nullopt;  // the sign-in entry under HOME
        o.input = std::move(input);
        return testing::run_process(args, o);
    }
    fs::path dir() const { return fs::path(home.path()) / ".quillotone"; }
    // A file that cannot be read gives nullopt, which is not equal to "". Tests rely on the
    // difference: an emptied "target" compares equal to "", while a "hint" that was not written is
    // false.
    std::optional<std::string> file(const std::string& name) const {
        auto r = files::read(dir() / name);
        if (!r) return std::nullopt;
        return *r;
    }
    // Creates the folder too, so a test can seed settings before the first run. Binary mode keeps
    // line ends as given, and the stream is a temporary, flushed and closed at the end of its
    // statement, before the program starts.
    void put(const std::string& name, const std::string& value) {
        fs::create_directories(dir());
        std::ofstream(dir() / name, std::ios::binary) << value;
    }
    // A fatal error: exit 1, the report on stderr, the same text in error.log without line feed.
    void expect_failure(const ProcessResult& r, const std::string& report) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, report + "\n");
        EXPECT_EQ(file("error.log"), report);
    }
    TempDir home;
};

constexpr const char* usage =
    "quillotone [app|install (Windows/Linux)|outputs|output ID|nearby [IP]|discover|keygen|import-key|"
    "configure receive/send [IP]/off/speaker-delay MS|receive|send HOST [HOST…]|autostart on/off|status|code]\n";

TEST_F(Cli, HelpPrintsTheUsageLineAndMakesAPrivateSettingsDirectory) {
    // Both spellings run in the same home, so the second run also shows that a settings directory
    // already in place is no error.
    for (const char* cmd : {"help", "--help"}) {
        auto r = run({cmd});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
    struct stat st {};
    ASSERT_EQ(stat(dir().c_str(), &st), 0);
    // The mask drops the file type bits. A directory made with default permissions under the
    // common umask 022 would show 0755 here and fail.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// run() sets HOME, so this test builds its own options. expect_failure() does not fit either: it
// would look for error.log in a home the program was not told about.
TEST_F(Cli, MissingHomeFailsBeforeDispatch) {
    ProcessOptions o;
    o.env["HOME"] = std::nullopt;
    auto r = testing::run_process({QUILLOTONE_EXE, "help"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Missing user directory\n");
}

TEST_F(Cli, CommandAndOperandErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* report;
    } cases[] = {
        {{"Help"}, "Unknown command. See quillotone help"},  // commands are case-sensitive
        {{""}, "Unknown command. See quillotone help"},
        {{"output"}, "Missing argument. See quillotone help"},
        {{"send"}, "Missing argument. See quillotone help"},
        {{"legacy-receive"}, "Missing argument. See quillotone help"},
        {{"pace"}, "Missing argument. See quillotone help"},
        {{"configure"}, "Missing argument. See quillotone help"},
        {{"autostart"}, "Missing argument. See quillotone help"},
        {{"autostart", "yes"}, "Use on or off"},
        {{"configure", "listen"}, "Use receive, send [IP], off or speaker-delay MS"},
        {{"configure", "speaker-delay"}, "Missing argument. See quillotone help"},
        {{"configure", "speaker-delay", "201"}, "Speaker delay must be from -50 to 200 ms"},
        {{"configure", "speaker-delay", "-51"}, "Speaker delay must be from -50 to 200 ms"},
        {{"configure", "speaker-delay", "40ms"}, "Speaker delay must be a whole number of milliseconds, like 40 or -20"},
        {{"configure", "speaker-delay", ""}, "Speaker delay must be a whole number of milliseconds, like 40 or -20"},
        {{"configure", "send", "203.0.113.5"}, "Expected a local IPv4 address"},
        {{"configure", "send", "::1"}, "Expected a local IPv4 address"},
        {{"configure", "send", "192.168.1"}, "invalid IP address syntax"},
        {{"nearby", "not-an-ip"}, "invalid IP address syntax"},
        {{"legacy-receive", "10.0.0.300"}, "invalid IP address syntax"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        expect_failure(run(c.args), c.report);
        // Operand errors write no setting.
        EXPECT_FALSE(file("mode"));
        EXPECT_FALSE(file("hint"));
        EXPECT_FALSE(file("startup"));
        EXPECT_FALSE(file("speaker-delay"));
    }
}

// The application ignores arguments it does not use, as every command does; --headless keeps its
// meaning wherever it stands (here it gets as far as the missing role).
TEST_F(Cli, TheApplicationIgnoresArgumentsItDoesNotUse) {
    // The stray word stands before --headless in the first case and after it in the second, so
    // neither position may end the parsing or hide the flag.
    for (const auto& args : {std::vector<std::string>{"app", "stray", "--headless"},
                             std::vector<std::string>{"login", "--headless", "extra"}}) {
        SCOPED_TRACE(args[0]);
        expect_failure(run(args),
                       "No role chosen. Run “quillotone configure receive” or “quillotone configure send” first");
    }
}

TEST_F(Cli, StatusOnAFreshHomeAndAfterSettingsAreMade) {
    auto fresh = run({"status"});
    EXPECT_EQ(fresh.exit_code, 0);
    EXPECT_EQ(fresh.out, R"({"last_event":null,"legacy_key":false,"mode":"","output":"","paired":false,"speaker_delay_ms":0,)"
                         R"("startup":""})"
                         "\n");

    put("audio.log", "1700000000 Waiting for audio\n1700000005 Playing from 192.168.1.20\r\n");
    put("key", "");
    put("mode", "stream\n");  // an editor's line feed: not part of the value
    put("output", "pulse:speakers \"A\"");
    put("target", std::string(64, 'z'));  // not hexadecimal, but 64 bytes: paired
    put("startup", "off");
    put("speaker-delay", "-20\n");
    auto r = run({"status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              R"({"last_event":"1700000005 Playing from 192.168.1.20","legacy_key":true,"mode":"stream",)"
              R"("output":"pulse:speakers \"A\"","paired":true,"speaker_delay_ms":-20,"startup":"off"})"
              "\n");
}

TEST_F(Cli, KeygenOnceThenAlreadyPaired) {
    ASSERT_EQ(run({"keygen"}).exit_code, 0);
    auto key = file("key");
    ASSERT_TRUE(key);
    // Exactly 32 lower-case hexadecimal digits, so a line feed at the end would make it 33 and
    // fail.
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    expect_failure(run({"keygen"}), "Already paired");
    // The refused second run must leave the first key as it was; a deleted file would fail here as
    // well.
    EXPECT_EQ(file("key"), key);
}

// The check code of this computer's identity: made on the first call (private, as receiving makes
// it), the same on the next; a damaged identity is an error and left as it is.
TEST_F(Cli, CodeIsTheIdentitysCheckCode) {
    auto first = run({"code"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(std::regex_match(first.out, std::regex("[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}\n"))) << first.out;
    const auto identity = file("identity");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size(), 32u);
    EXPECT_EQ(run({"code"}).out, first.out);
    put("identity", "short");
    expect_failure(run({"code"}), "Cannot read this computer’s identity");
    EXPECT_EQ(file("identity"), "short");
}

// A known identity gives its known code (computed apart with Python's cryptography, hashlib and
// base64: X25519 of the secret, SHA-256, base32).
TEST_F(Cli, CodeOfAKnownIdentity) {
    std::string secret;
    for (int i = 1; i <= 32; ++i) secret += static_cast<char>(i);
    put("identity", secret);
    auto r = run({"code"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "VKUP-75YD-WUFS\n");
}

TEST_F(Cli, ImportKeyTrimsValidatesAndReplaces) {
    // Unlike keygen, import-key replaces a key that is already there.
    put("key", "00000000000000000000000000000000");
    EXPECT_EQ(run({"import-key"}, "  0123456789ABCDEFabcdef0123456789 \n").exit_code, 0);
    EXPECT_EQ(file("key"), "0123456789ABCDEFabcdef0123456789");

    // Length is checked before the digits. The empty and the 16-character input fail on length;
    // the next one has 32 characters but ends in "g", so it gets the other message.
    expect_failure(run({"import-key"}, ""), "Pairing key must have 32 characters");
    expect_failure(run({"import-key"}, "0123456789abcdef0123456789abcdeg\n"),
                   "Enter the receiver's 32-character pairing key");
    expect_failure(run({"import-key"}, "0123456789abcdef\n"), "Pairing key must have 32 characters");
    EXPECT_EQ(file("key"), "0123456789ABCDEFabcdef0123456789");
}

TEST_F(Cli, ConfigureWritesRoleHintAndFirstStartup) {
    ASSERT_EQ(run({"install"}).exit_code, 0);  // the sign-in entry names an installed program only
    put("target", std::string(64, 'a'));
    put("targets", std::string(64, 'a') + "\n" + std::string(64, 'b') + "\n");
    ASSERT_EQ(run({"configure", "send", "192.168.1.20"}).exit_code, 0);
    EXPECT_EQ(file("hint"), "192.168.1.20");
    EXPECT_FALSE(file("target"));  // forgets the paired computers
    EXPECT_FALSE(file("targets"));
    EXPECT_EQ(file("mode"), "stream");
    EXPECT_EQ(file("startup"), "on");
    EXPECT_TRUE(fs::exists(fs::path(home.path()) / ".config/autostart/app.quillotone.desktop"));

    // An existing "startup" is left alone whatever it holds.
    put("startup", "off");
    ASSERT_EQ(run({"configure", "send"}).exit_code, 0);
    EXPECT_EQ(file("hint"), "");
    ASSERT_EQ(run({"configure", "receive"}).exit_code, 0);
    EXPECT_EQ(file("mode"), "listen");
    EXPECT_EQ(file("startup"), "off");
}

// The speaker delay is a setting of the receiver, not a role: configured alone, it changes nothing
// else, and a refused value keeps the one saved before. `status` shows what is saved.
TEST_F(Cli, ConfigureSpeakerDelayWritesItAloneAndStatusShowsIt) {
    put("mode", "stream");
    struct Case {
        const char* typed;
        const char* saved;  // nullptr: refused, the last one kept
        int shown;
    } cases[] = {
        {"40", "40", 40},
        {"+75", "75", 75},
        {"-20", "-20", -20},
        {"250", nullptr, -20},
        {"soon", nullptr, -20},
        {"200", "200", 200},
        {"0", "0", 0},
    };
    std::string kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto r = run({"configure", "speaker-delay", c.typed});
        EXPECT_EQ(r.exit_code, c.saved ? 0 : 1) << r.err;
        if (c.saved) {
            EXPECT_EQ(r.err, "");
            kept = c.saved;
        }
        EXPECT_EQ(file("speaker-delay"), kept);
        const auto status = run({"status"});
        EXPECT_NE(status.out.find("\"speaker_delay_ms\":" + std::to_string(c.shown) + ","), std::string::npos)
            << status.out;
    }
    EXPECT_EQ(file("mode"), "stream");
    EXPECT_FALSE(file("startup"));  // no first start of a role
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / ".config/autostart"));
}

TEST_F(Cli, ConfigureOffOnAFreshHomeStillTurnsStartAtSignInOn) {
    ASSERT_EQ(run({"install"}).exit_code, 0);
    ASSERT_EQ(run({"configure", "off"}).exit_code, 0);
    EXPECT_EQ(file("mode"), "off");
    EXPECT_EQ(file("startup"), "on");
    // "off" is stored as a role like the others, but it writes no hint, not even an empty one.
    EXPECT_FALSE(file("hint"));
}

// Run from a build folder with nothing installed: the role is kept and the note says how to install;
// no sign-in entry starts the program from the build folder.
TEST_F(Cli, WithoutAnInstalledCopyConfigureSaysHowToInstallAndWritesNoEntry) {
    // The missing sign-in entry is only a note on stderr: the exit status stays 0 because the role
    // itself was saved.
    auto r = run({"configure", "receive"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "Start at sign-in: Quillotone is not installed. Run “quillotone install” first\n");
    EXPECT_EQ(file("mode"), "listen");
    // "startup" must stay absent, not become "off": the configure after the install below turns it
    // on only because nothing has been decided yet.
    EXPECT_FALSE(file("startup"));
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / ".config/autostart"));
    expect_failure(run({"autostart", "on"}), "Quillotone is not installed. Run “quillotone install” first");

    // Installed, the next configure turns it on, naming the installed copy.
    ASSERT_EQ(run({"install"}).exit_code, 0);
    ASSERT_EQ(run({"configure", "receive"}).exit_code, 0);
    EXPECT_EQ(file("startup"), "on");
    auto entry = files::read(fs::path(home.path()) / ".config/autostart/app.quillotone.desktop");
    ASSERT_TRUE(entry);
    // The entry must name the copy under .local/bin, although the command was run from the build
    // folder. The closing quote and line feed in the search text pin "login" as the sole argument.
    EXPECT_NE(entry->find("Exec=\"" + (fs::path(home.path()) / ".local/bin/quillotone").string() + "\" login\n"),
              std::string::npos) << *entry;
}

TEST_F(Cli, AutostartWritesTheEntryThenTheSetting) {
    ASSERT_EQ(run({"install"}).exit_code, 0);
    auto entry = fs::path(home.path()) / ".config/autostart/app.quillotone.desktop";
    ASSERT_EQ(run({"autostart", "on"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(file("startup"), "on");
    ASSERT_EQ(run({"autostart", "off"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(file("startup"), "off");

    // A failing entry write leaves "startup" untouched: make the autostart folder a file.
    fs::remove_all(fs::path(home.path()) / ".config/autostart");
    // A regular file in the folder's place makes the write fail for any user, root included, which
    // removed permissions would not.
    std::ofstream(fs::path(home.path()) / ".config/autostart") << "x";
    auto r = run({"autostart", "on"});
    EXPECT_EQ(r.exit_code, 1);
    // Still "off" from the step before. Writing the setting first would leave "on" with no entry
    // behind it.
    EXPECT_EQ(file("startup"), "off");
}

TEST_F(Cli, OutputDefaultWritesAnEmptySelection) {
    put("output", "pulse:old");
    ASSERT_EQ(run({"output", "default"}).exit_code, 0);
    // The default is stored as an empty file, not as the word "default".
    EXPECT_EQ(file("output"), "");
}

TEST_F(Cli, MissingKeyFileIsAnErrorForReceiveAndSend) {
    // A fresh home has no key. Only the system's error text is searched for, so the rest of the
    // report is left open.
    for (auto args : {std::vector<std::string>{"receive"}, std::vector<std::string>{"send", "10.0.0.2"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    }
}

// A link in the settings directory is never followed: the command that would write through it fails
// naming the file, one that would read through it takes it as unreadable, and a link where the error
// report goes is left as it is. The link's target keeps its content and its mode throughout.
TEST_F(Cli, LinksInTheSettingsDirectoryAreRefused) {
    const fs::path theirs = fs::path(home.path()) / "theirs";
    struct Case {
        const char* link;  // the file that is a link
        std::vector<std::string> args;
        std::string input;
        const char* report;  // after the file's path; nullptr: the command's own result
    } cases[] = {
        {"output", {"output", "default"}, "", ": it is a symbolic link"},
        {"mode", {"configure", "receive"}, "", ": it is a symbolic link"},
        {"hint", {"configure", "send", "192.168.1.20"}, "", ": it is a symbolic link"},
        {"speaker-delay", {"configure", "speaker-delay", "40"}, "", ": it is a symbolic link"},
        {"key", {"import-key"}, "0123456789abcdef0123456789abcdef\n", ": it is a symbolic link"},
        {"key", {"receive"}, "", ": it is a symbolic link"},  // read: "Cannot read"
        {"error.log", {"autostart", "maybe"}, "", nullptr},
        {"audio.log", {"status"}, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " through " + c.link);
        fs::remove_all(dir());
        fs::create_directories(dir());
        std::ofstream(theirs, std::ios::trunc) << "theirs\n";
        ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
        fs::create_symlink(theirs, dir() / c.link);
        auto r = run(c.args, c.input);
        if (c.report) {
            const std::string verb = c.args[0] == "receive" ? "Cannot read " : "Cannot write ";
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, verb + (dir() / c.link).string() + c.report + "\n");
        } else if (c.args[0] == "status") {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_NE(r.out.find(R"("last_event":null)"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.err, "Use on or off\n");
        }
        EXPECT_TRUE(fs::is_symlink(dir() / c.link));
        EXPECT_EQ(files::read(theirs).value_or(""), "theirs\n");
        struct stat st {};
        ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
}

// Every file the program makes in the settings directory is owner-only, whatever the umask allows.
TEST_F(Cli, SettingsAndReportsAreOwnerOnly) {
    const mode_t saved = ::umask(0);  // the child inherits it
    ASSERT_EQ(run({"configure", "send", "192.168.1.20"}).exit_code, 0);
    ASSERT_EQ(run({"output", "default"}).exit_code, 0);
    ASSERT_EQ(run({"keygen"}).exit_code, 0);
    ASSERT_EQ(run({"code"}).exit_code, 0);
    ASSERT_EQ(run({"autostart", "maybe"}).exit_code, 1);
    ::umask(saved);
    int files_seen = 0;
    for (const auto& e : fs::directory_iterator(dir())) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path();
        EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
        ++files_seen;
    }
    EXPECT_EQ(files_seen, 6);  // hint, mode, output, key, identity, error.log
}

// A configure that cannot write all it should changes no setting: the pairing is kept. On a real full
// disk (HOME on a tmpfs of a few pages), and where "mode" is a folder that no file can replace.
TEST_F(Cli, AFailedConfigureKeepsEverySetting) {
    testing::SmallDisk disk(24);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const fs::path settings = disk.path() / ".quillotone";
    const std::string paired(64, 'a');
    auto put_here = [&](const char* name, const std::string& value) {
        std::ofstream(settings / name, std::ios::binary | std::ios::trunc) << value;
    };
    auto here = [&](const char* name) { return files::read(settings / name).value_or("<missing>"); };
    struct Case {
        const char* what;
        std::size_t free_pages;  // each new value takes one until it is in place
        bool mode_is_folder;
        const char* failure;  // nullptr: configured
    } cases[] = {
        {"a full disk", 0, false, "hint: No space left on device"},
        {"room for the hint only", 1, false, "mode: No space left on device"},
        {"a folder where mode goes", 8, true, "mode: Is a directory"},
        {"room for both", 2, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(disk.path() / "filler");
        fs::remove_all(settings);
        fs::create_directories(settings);
        put_here("hint", "192.168.1.7");
        put_here("target", paired);
        put_here("startup", "off");
        if (c.mode_is_folder) fs::create_directories(settings / "mode" / "inside");
        else put_here("mode", "listen");
        disk.fill(c.free_pages);
        ProcessOptions o;
        o.env["HOME"] = disk.path().string();
        auto r = testing::run_process({QUILLOTONE_EXE, "configure", "send", "192.168.1.20"}, o);
        if (c.failure) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "Cannot write " + (settings / "").string() + c.failure + "\n");
            EXPECT_EQ(here("hint"), "192.168.1.7");
            EXPECT_EQ(here("target"), paired);
            if (!c.mode_is_folder) {
                EXPECT_EQ(here("mode"), "listen");
            }
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(here("hint"), "192.168.1.20");
            EXPECT_EQ(here("target"), "<missing>");
            EXPECT_EQ(here("mode"), "stream");
        }
        EXPECT_EQ(here("startup"), "off");
        for (const auto& e : fs::directory_iterator(settings))
            EXPECT_FALSE(files::is_temporary_name(e.path().filename().string())) << e.path();
    }
}

// Linux's longest host name (64 bytes), set in a UTS namespace of a child's own: the identity loads
// and `code` answers, where a buffer one byte short gave "File name too long".
TEST_F(Cli, ALongestHostNameWorks) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting a host name needs root";
    const std::string name(64, 'h');
    const int code = testing::in_child([&] {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) return 2;
        auto r = run({"code"});
        return r.exit_code == 0 && r.out.size() == std::string("XXXX-XXXX-XXXX\n").size() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(Cli, ErrorLogReplacesTheLastReport) {
    // The old text has 43 characters and the new report 13, so writing over it without truncating
    // would leave a tail and fail the exact comparison.
    put("error.log", "an older, longer report that must disappear");
    expect_failure(run({"autostart", "maybe"}), "Use on or off");
}

}  // namespace
}  // namespace quillotone
