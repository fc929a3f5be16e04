#include "net/nearby/identity.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "process.hpp"

namespace quillotone::net::nearby {
namespace {

namespace fs = std::filesystem;

class IdentityFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string, and
        // dir_ takes it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "identity-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary that closes at the end of the statement, so the bytes are on file
    // before the next load. Opening truncates, so each call replaces the old content.
    void write(std::string_view bytes) {
        std::ofstream(dir_ / "identity", std::ios::binary) << bytes;
    }
    // Stream buffer iterators take the bytes raw; formatted reading with >> would skip those that
    // look like white space.
    std::string read() {
        std::ifstream in(dir_ / "identity", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(IdentityFile, IsCreatedOnceOwnerOnlyAndKeepsTheSameKey) {
    auto first = Identity::load(dir_);
    ASSERT_TRUE(first) << first.error().report();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "identity").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left

    // The second load finds the file and must return the stored key, since senders know this
    // computer by its public key.
    auto second = Identity::load(dir_);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->public_key(), second->public_key());
    EXPECT_EQ(first->secret, second->secret);
    EXPECT_EQ(first->public_key(), nearby::public_key(first->secret));
    // The file is the raw 32-byte secret with no header or encoding, which is why its size alone
    // can show that it is damaged.
    EXPECT_EQ(read(), std::string(reinterpret_cast<const char*>(first->secret.data()), 32));
}

TEST_F(IdentityFile, AnnouncesKeyAndThisHostsName) {
    auto id = Identity::load(dir_);
    ASSERT_TRUE(id);
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    const auto expected = make_announcement(id->public_key(), computer_name(host));
    EXPECT_EQ(id->announcement, expected);
    ASSERT_GE(id->announcement.size(), 45u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(id->announcement.data()), 13), "Quillotone/2!");
}

// The sizes are an empty file and one byte either side of the valid 32. The content must survive
// the failed load: writing a new key over it would quietly change the computer's identity.
TEST_F(IdentityFile, OfTheWrongSizeIsRejectedAndLeftAlone) {
    for (std::size_t size : {0u, 31u, 33u}) {
        const std::string content(size, '\x5a');
        write(content);
        auto id = Identity::load(dir_);
        ASSERT_FALSE(id) << size;
        EXPECT_EQ(id.error().message(), "Cannot read this computer\u2019s identity") << size;
        EXPECT_EQ(read(), content) << size;
    }
}

// A link where the identity belongs is refused, naming the file, whether it points at a secret of the
// right size or at nothing: another file's secret is never taken for this computer's, nor one created
// where the link points.
TEST_F(IdentityFile, ThroughALinkIsRefused) {
    const fs::path theirs = dir_ / "theirs";
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling" : "to 32 bytes");
        fs::remove(theirs);
        fs::remove(dir_ / "identity");
        if (!dangling) std::ofstream(theirs, std::ios::binary) << std::string(32, '\x11');
        fs::create_symlink(theirs, dir_ / "identity");
        auto id = Identity::load(dir_);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().report(), "Cannot read " + (dir_ / "identity").string() + ": it is a symbolic link");
        EXPECT_EQ(fs::exists(theirs), !dangling);
        EXPECT_TRUE(fs::is_symlink(dir_ / "identity"));
    }
}

// Linux's longest host name (64 bytes), set in a UTS namespace of a child's own, is read whole: the
// announcement carries its first 60 characters.
TEST_F(IdentityFile, AnnouncesTheLongestHostName) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting a host name needs root";
    const std::string host = std::string(60, 'h') + "tail";
    const int code = testing::in_child([&] {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) return 2;
        auto id = Identity::load(dir_);
        if (!id) return 3;
        const std::string name(id->announcement.begin() + 45, id->announcement.end());
        return name == std::string(60, 'h') ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << "2: no namespace, 3: load failed, 4: wrong name";
}

// load creates the file but not its directory, and the system's own message reaches the caller.
TEST_F(IdentityFile, InAMissingDirectoryGivesTheSystemsError) {
    auto id = Identity::load(dir_ / "missing");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "No such file or directory");
}

TEST(ComputerName, DropsEveryTrailingDotLocalAndRepairsBadBytes) {
    struct Case {
        std::string_view host, name;
    } cases[] = {
        {"studio.local", "studio"},
        {"studio.local.local", "studio"},
        {"studio.lan", "studio.lan"},
        {"studio.localhost", "studio.localhost"},
        {"local.studio", "local.studio"},
        {"Studio.LOCAL", "Studio.LOCAL"},  // the suffix is exact
        {"caf\xc3\xa9.local", "caf\xc3\xa9"},
        {"bad\xff.local", "bad\uFFFD"},
    };
    // In the last case both rules apply: ".local" goes, and the stray 0xff byte becomes U+FFFD,
    // which keeps the name valid UTF-8 for the announcement.
    for (const auto& c : cases) EXPECT_EQ(computer_name(c.host), c.name) << c.host;
}

std::string times(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// The name's first 60 characters, then at most 63 bytes cut at a character boundary: the answer to
// a probe stays within 108 bytes whatever the script.
TEST(ComputerName, AnnouncementCarriesAtMostSixtyCharactersInSixtyThreeBytes) {
    const PublicKey key{7};
    struct Case {
        std::string host, name;
    } cases[] = {
        {"studio", "studio"},
        {std::string(70, 'x'), std::string(60, 'x')},           // characters first
        {std::string(64, 'x'), std::string(60, 'x')},           // Linux's longest host name
        {times("\u00e9", 70), times("\u00e9", 31)},             // 2-byte characters: 62 bytes, no half of one
        {times("\u97f3", 64), times("\u97f3", 21)},             // 3-byte characters: exactly 63 bytes
        {times("\U0001F3B5", 16), times("\U0001F3B5", 15)},     // 4-byte characters: 60 bytes
        {std::string(58, 'a') + times("\U0001F3B5", 2), std::string(58, 'a') + "\U0001F3B5"},  // no half character
        {std::string(61, 'a') + "\u00e9", std::string(60, 'a')},  // 62 characters: the 60 rule cuts first
        {std::string(30, '\xff'), times("\uFFFD", 21)},          // each bad byte becomes 3 bytes of U+FFFD
        {"bad\xff.local", "bad\uFFFD"},
    };
    for (const auto& c : cases) {
        const auto a = make_announcement(key, computer_name(c.host));
        ASSERT_GE(a.size(), announcement_header_size);
        EXPECT_LE(a.size(), 108u) << c.name;
        EXPECT_EQ(a[13], 7);
        EXPECT_EQ(std::string(a.begin() + 45, a.end()), c.name) << c.host;
    }
    EXPECT_EQ(make_announcement(key, "").size(), 45u);
}

}  // namespace
}  // namespace quillotone::net::nearby
