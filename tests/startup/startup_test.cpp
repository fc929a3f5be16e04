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
        const char* h = std::getenv("HOME");
        if (h) saved_ = h;
        ::setenv("HOME", tmp.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    }
    fs::path entry() const { return fs::path(tmp.path()) / autostart_file; }
    testing::TempDir tmp;
    std::optional<std::string> saved_;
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

TEST_F(StartupSet, HomeMissing) {
    ::unsetenv("HOME");
    auto r = set(true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "HOME missing");
}

}  // namespace
}  // namespace quillotone::startup
