/*
 * Checks the sign-in start feature at two levels: the launch agent and desktop entry texts are
 * compared as plain strings, and switching the feature on and off is run for real against files in
 * a temporary home. The StartupSet fixture redirects HOME and XDG_CONFIG_HOME before each test and
 * puts them back afterwards, because set() finds its folders through the environment. A test that
 * expects set(true) to succeed must first create the file at user_copy(), since the test program
 * itself does not count as installed.
 */
#include "startup/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "process.hpp"

namespace quillotone::startup {
namespace {

namespace fs = std::filesystem;

// The ampersand has to be replaced before the angle brackets: "<" then ends as "&lt;", where the
// other order would give "&amp;lt;". The ready-made "&amp;" in the input must become "&amp;amp;",
// so that the path reads back unchanged.
TEST(LaunchAgent, EscapesAmpersandAndAnglesInOrderAndNothingElse) {
    EXPECT_EQ(launch_agent("/Applications/Q&A <1> \"x\" 'y'/quillotone &amp;"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Label</key>"
              "<string>app.quillotone.desktop</string><key>ProgramArguments</key><array>"
              "<string>/Applications/Q&amp;A &lt;1&gt; \"x\" 'y'/quillotone &amp;amp;</string><string>login</string>"
              "</array><key>RunAtLoad</key><true/></dict></plist>");
    // Bytes that are not UTF-8 become U+FFFD.
    EXPECT_NE(launch_agent("/opt/\xff/q").find("/opt/\xEF\xBF\xBD/q"), std::string::npos);
}

// Two escapings stack up here. Quoting the argument turns one backslash into two, and escaping the
// value as a desktop-file string doubles those to four; a dollar sign gets one backslash from the
// first pass and so ends up behind two.
TEST(DesktopEntry, QuotesTheExecutableForTheExecKey) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/quillotone", R"(Exec="/usr/bin/quillotone" login)"},
        {"/opt/my apps/quillotone", R"(Exec="/opt/my apps/quillotone" login)"},
        {"/opt/a\"b$c`d/q", R"(Exec="/opt/a\\"b\\$c\\`d/q" login)"},  // quoted, then string-escaped
        {"/opt/back\\slash/q", R"(Exec="/opt/back\\\\slash/q" login)"},  // four backslashes for one
        {"/opt/100%/q", R"(Exec="/opt/100%%/q" login)"},                  // no field code
    };
    // The newline added to the expected text pins the end of the line, so nothing may follow the
    // login argument.
    for (auto& c : cases) {
        auto entry = desktop_entry(c.path);
        EXPECT_NE(entry.find(std::string(c.exec) + "\n"), std::string::npos) << entry;
    }
    auto entry = desktop_entry("/usr/bin/quillotone");
    // Searching backwards from offset 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\nName=Quillotone\n", 0), 0u) << entry;
    EXPECT_NE(entry.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
}

class StartupSet : public ::testing::Test {
protected:
    // The old values are copied into strings, because the pointers from getenv may not survive the
    // setenv calls below. An empty optional records that a variable was not set at all, which
    // differs from set but empty.
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        if (const char* c = std::getenv("XDG_CONFIG_HOME")) saved_config_ = c;
        ::setenv("HOME", tmp.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        if (saved_config_) ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }
    // Holds as long as XDG_CONFIG_HOME is unset, empty or relative; an absolute value moves the
    // entry elsewhere.
    fs::path entry() const { return fs::path(tmp.path()) / ".config/autostart/app.quillotone.desktop"; }
    testing::TempDir tmp;
    std::optional<std::string> saved_home_, saved_config_;
};

// Where an installed program lives, and which one the sign-in entry names.
TEST(Installed, TheUsersBinFolderAndTheSystemOnes) {
    // None of these paths has to exist. The one with ".." begins with the user's bin folder yet
    // names a file outside it, so a plain prefix comparison would wrongly accept it.
    const fs::path home = "/home/ann";
    struct Case {
        fs::path executable;
        bool installed;
    } cases[] = {
        {"/home/ann/.local/bin/quillotone", true}, {"/usr/bin/quillotone", true},
        {"/usr/local/bin/quillotone", true},       {"/bin/quillotone", true},
        {"/home/ann/src/q/build/quillotone", false}, {"/home/ann/.local/bin/../quillotone", false},
        {"/home/bob/.local/bin/quillotone", false},  {"/tmp/quillotone", false},
    };
    for (const auto& c : cases) EXPECT_EQ(runs_installed(c.executable, home), c.installed) << c.executable;
}

// The running program's path has its links resolved; HOME may go through one (/home → /var/home).
TEST(Installed, AHomeReachedThroughALink) {
    testing::TempDir tmp;
    const fs::path real = fs::path(tmp.path()) / "var/home/ann", link = fs::path(tmp.path()) / "home";
    // Just the folder is made, not the program in it: the answer must not depend on the executable
    // being there.
    fs::create_directories(real / ".local/bin");
    fs::create_symlink(real, link);
    EXPECT_TRUE(runs_installed(real / ".local/bin/quillotone", link));
    EXPECT_FALSE(runs_installed(real / "build/quillotone", link));
}

TEST_F(StartupSet, NamesOnlyAnInstalledProgram) {
    // This test runs from a build folder, and there is no installed copy yet.
    auto r = set(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), not_installed_text);
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(StartupSet, OnCreatesFoldersAndNamesTheInstalledCopyOffRemoves) {
    fs::create_directories(user_copy(tmp.path()).parent_path());
    // A stub without execute permission is enough to count as the installed copy.
    std::ofstream(user_copy(tmp.path())) << "#!/bin/sh\n";
    ASSERT_TRUE(set(true));
    auto text = files::read(entry());
    ASSERT_TRUE(text);
    // The entry must name the installed copy and not the running test program, whose path is a
    // different one.
    EXPECT_EQ(*text, desktop_entry(user_copy(tmp.path()).string()));
    ASSERT_TRUE(set(true));  // twice: same content
    EXPECT_EQ(*files::read(entry()), *text);
    ASSERT_TRUE(set(false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(set(false));  // nothing to remove is fine
}

// The XDG rules: an absolute $XDG_CONFIG_HOME holds the autostart folder; an empty or relative one
// is ignored.
TEST_F(StartupSet, TheEntryGoesWhereXdgConfigHomeSays) {
    // Left uncreated on purpose, so that set(true) has to make the whole path.
    const fs::path config = fs::path(tmp.path()) / "elsewhere";
    struct Case {
        std::string value;
        fs::path expected;
    } cases[] = {
        {config.string(), config / "autostart/app.quillotone.desktop"},
        {"", entry()},
        {"relative/config", entry()},
    };
    fs::create_directories(user_copy(tmp.path()).parent_path());
    std::ofstream(user_copy(tmp.path())) << "#!/bin/sh\n";
    // Two cases expect the same default entry. Switching off at the end of each round keeps one
    // round's file from satisfying the next round's check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("XDG_CONFIG_HOME", c.value.c_str(), 1);
        EXPECT_EQ(autostart_path(tmp.path()), c.expected);
        ASSERT_TRUE(set(true));
        EXPECT_TRUE(fs::exists(c.expected));
        ASSERT_TRUE(set(false));
        EXPECT_FALSE(fs::exists(c.expected));
    }
}

// The fixture's TearDown puts HOME back, so removing it here does not reach later tests.
TEST_F(StartupSet, HomeMissing) {
    ::unsetenv("HOME");
    auto r = set(true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "HOME missing");
}

}  // namespace
}  // namespace quillotone::startup
