#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace quillotone {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillotone-files-XXXXXX";
        dir_ = mkdtemp(tmpl);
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

TEST_F(FilesTest, AtomicWriteKeepsAnExistingFilesPermissions) {
    auto p = dir_ / "identity-like";
    ASSERT_TRUE(files::write_atomic(p, "a", 0600));
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(files::write_atomic(p, "b"));
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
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
