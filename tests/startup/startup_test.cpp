#include "startup/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "process.hpp"

namespace quillotone::startup {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAgent, EscapesAmpersandAndAnglesInOrderAndNothingElse) {
    EXPECT_EQ(launch_agent("/Applications/Q&A <1> \"x\" 'y'/quillotone &amp;"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Label</key>"
              "<string>app.quillotone.desktop</string><key>ProgramArguments</key><array>"
              "<string>/Applications/Q&amp;A &lt;1&gt; \"x\" 'y'/quillotone &amp;amp;</string><string>login</string>"
              "</array><key>RunAtLoad</key><true/></dict></plist>");
    // Bytes that are not UTF-8 become U+FFFD.
    EXPECT_NE(launch_agent("/opt/\xff/q").find("/opt/\xEF\xBF\xBD/q"), std::string::npos);
}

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
    for (auto& c : cases) {
        auto entry = desktop_entry(c.path);
        EXPECT_NE(entry.find(std::string(c.exec) + "\n"), std::string::npos) << entry;
    }
    auto entry = desktop_entry("/usr/bin/quillotone");
    EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\nName=Quillotone\n", 0), 0u) << entry;
    EXPECT_NE(entry.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
}

class StartupSet : public ::testing::Test {
protected:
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
    fs::path entry() const { return fs::path(tmp.path()) / ".config/autostart/app.quillotone.desktop"; }
    testing::TempDir tmp;
    std::optional<std::string> saved_home_, saved_config_;
};

TEST_F(StartupSet, OnCreatesFoldersAndNamesThisExecutableOffRemoves) {
    ASSERT_TRUE(set(true));
    auto text = files::read(entry());
    ASSERT_TRUE(text);
    auto self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(*text, desktop_entry(self));
    ASSERT_TRUE(set(true));  // twice: same content
    EXPECT_EQ(*files::read(entry()), *text);
    ASSERT_TRUE(set(false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(set(false));  // nothing to remove is fine
}

// The XDG rules: an absolute $XDG_CONFIG_HOME holds the autostart folder; an empty or relative one
// is ignored.
TEST_F(StartupSet, TheEntryGoesWhereXdgConfigHomeSays) {
    const fs::path config = fs::path(tmp.path()) / "elsewhere";
    struct Case {
        std::string value;
        fs::path expected;
    } cases[] = {
        {config.string(), config / "autostart/app.quillotone.desktop"},
        {"", entry()},
        {"relative/config", entry()},
    };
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

TEST_F(StartupSet, HomeMissing) {
    ::unsetenv("HOME");
    auto r = set(true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "HOME missing");
}

}  // namespace
}  // namespace quillotone::startup
