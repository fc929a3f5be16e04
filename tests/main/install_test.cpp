// `quillotone install`, run as the user would: the real executable with a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.hpp"
#include "process.hpp"
#include "startup/startup.hpp"
#include "ui/illustration/illustration.hpp"

namespace quillotone {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

// These tests run the install command in a temporary home and check what it leaves there: the
// program copy, the menu entry, two icons and, when one already exists, the sign-in entry. Text
// files are compared whole, while the icons are drawn to pixels and measured along their middle
// row. The home lasts for the whole test, so a second install() sees what the first one left,
// which is how repair and "up to date" are checked.
class Install : public ::testing::Test {
protected:
    // A home whose path needs quoting in a desktop entry.
    void SetUp() override { fs::create_directory(home); }

    ProcessResult install() {
        ProcessOptions o;
        o.env["HOME"] = home.string();
        o.env["XDG_CONFIG_HOME"] = std::nullopt;  // the sign-in entry under HOME
        return testing::run_process({QUILLOTONE_EXE, "install"}, o);
    }
    // A file that cannot be read gives nullopt, so comparing the result with expected text checks
    // that the file exists as well.
    std::optional<std::string> read(const fs::path& p) const {
        auto r = files::read(p);
        if (!r) return std::nullopt;
        return *r;
    }
    // Makes the parent folders first, since a test may place a file in a home that is still empty.
    void put(const fs::path& p, const std::string& content) const {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    static struct stat status(const fs::path& p) {
        // The word struct is needed because stat is also the name of the function. If the call
        // fails, the test is marked failed with the path and the caller gets zeros.
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st;
    }

    TempDir tmp;
    // Members are initialised in the order they are declared: tmp, then home, then the paths built
    // on home. Moving one above the member it uses would build it from an object that does not
    // exist yet.
    fs::path home = fs::path(tmp.path()) / "my home";
    fs::path program = home / ".local/bin/quillotone";
    fs::path menu = home / ".local/share/applications/app.quillotone.desktop";
    fs::path icon = home / ".local/share/icons/hicolor/scalable/apps/quillotone.svg";
    fs::path symbolic = home / ".local/share/icons/hicolor/symbolic/apps/quillotone-symbolic.svg";
    fs::path sign_in = home / ".config/autostart" / startup::autostart_name;
};

TEST_F(Install, PutsTheProgramItsMenuEntryAndItsIconInTheHome) {
    auto r = install();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The order of the lines is part of the check: program, menu entry, icon, symbolic icon.
    EXPECT_EQ(r.out, "Installed " + program.string() + "\nInstalled " + menu.string() + "\nInstalled " +
                         icon.string() + "\nInstalled " + symbolic.string() + "\n");

    EXPECT_EQ(read(program), read(QUILLOTONE_EXE));
    // The wider mask 07777 also takes in the set-user-ID, set-group-ID and sticky bits, so none of
    // them may be set.
    EXPECT_EQ(status(program).st_mode & 07777, 0755u);
    // Exec puts the path in double quotes because "my home" has a space, which would otherwise
    // split it into two arguments.
    EXPECT_EQ(read(menu), "[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Quillotone\n"
                          "Comment=Play this computer’s sound on another computer’s speakers\n"
                          "Exec=\"" + program.string() + "\" app\n"
                          "Icon=quillotone\n"
                          "Categories=AudioVideo;Audio;\n"
                          "Terminal=false\n");
    // Start at sign-in is the user's choice: installing never turns it on.
    EXPECT_FALSE(fs::exists(sign_in));
}

// An installed SVG drawn at 96 × 96 pixels, as a desktop would draw it.
Result<ui::Image> draw(const fs::path& svg) {
    // The picture is written beside the SVG and removed again once read, even if reading failed,
    // so drawing leaves no extra file in the icon folder.
    const fs::path png = svg.string() + ".png";
    auto drawn = testing::run_process({RSVG_CONVERT, "--width", "96", "--height", "96", "--output", png.string(),
                                       svg.string()});
    // What the converter wrote to stderr is kept as the inner error, so the test's report shows
    // why drawing failed.
    if (drawn.exit_code != 0) return Error("rsvg-convert failed", Error(drawn.err));
    auto bytes = files::read(png);
    fs::remove(png);
    if (!bytes) return bytes.error();
    return ui::decode_png({reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()});
}

// The tray's variant: the same eight bars, all in the one grey that hosts recolour to their panel's
// text colour.
TEST_F(Install, TheSymbolicIconIsTheBarsInOneGrey) {
    ASSERT_EQ(install().exit_code, 0);
    auto image = draw(symbolic);
    ASSERT_TRUE(image) << image.error().report();
    int runs = 0;
    for (int x = 0; x < 96; ++x) {
        // Row 48 of 96, four bytes a pixel in the order red, green, blue, alpha: x = 10 starts at
        // (48 * 96 + 10) * 4 = 18472.
        const unsigned char* p = &image->rgba[(48u * 96u + static_cast<unsigned>(x)) * 4];
        // Null in the first column, where p - 4 would be the last pixel of the row above. A bar
        // that touches the left edge still counts as a run.
        const unsigned char* before = x > 0 ? p - 4 : nullptr;
        // Colour is compared only where the pixel is fully opaque, because a bar's soft edges may
        // be partly transparent.
        if (p[3] == 255) {
            const std::array<int, 3> colour{p[0], p[1], p[2]}, grey{0xbe, 0xbe, 0xbe};
            EXPECT_EQ(colour, grey) << "at " << x;
        }
        // A run starts where alpha reaches 128 from below: the alphas 0, 255, 255, 0, 200 make two
        // runs.
        if (p[3] >= 128 && (!before || before[3] < 128)) ++runs;
    }
    EXPECT_EQ(runs, 8);
}

TEST_F(Install, TheIconIsEightBarsHalfAccentHalfLightOnTransparent) {
    ASSERT_EQ(install().exit_code, 0);
    auto image = draw(icon);
    ASSERT_TRUE(image) << image.error().report();
    // The lambda below uses 96 as the row length, so any other width has to stop the test here.
    ASSERT_EQ(image->width, 96);

    auto pixel = [&](int x, int y) { return &image->rgba[(static_cast<std::size_t>(y) * 96 + x) * 4]; };
    EXPECT_EQ(pixel(0, 0)[3], 0) << "transparent corner";
    EXPECT_EQ(pixel(95, 95)[3], 0) << "transparent corner";
    // Across the middle row: the opaque runs and the colour at the centre of each.
    std::vector<std::array<int, 3>> bars;
    // The header has no step because both branches move x: past one clear pixel, or to the end of
    // a bar, which lies at least one pixel further on.
    for (int x = 0; x < 96;) {
        if (pixel(x, 48)[3] < 128) {
            ++x;
            continue;
        }
        int end = x;
        while (end < 96 && pixel(end, 48)[3] >= 128) ++end;
        // The middle of the run, away from its blended edges: a bar over columns 10 to 15 has end
        // = 16 and is sampled at 13.
        const unsigned char* c = pixel((x + end) / 2, 48);
        bars.push_back({c[0], c[1], c[2]});
        x = end;
    }
    const std::array<int, 3> accent = {255, 147, 101}, light = {245, 245, 247};
    // Asserted, not just expected, because the loop below indexes eight entries.
    ASSERT_EQ(bars.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(bars[i], i < 4 ? accent : light) << "bar " << i;
}

TEST_F(Install, ASecondRunFindsEverythingInPlaceAndRepairsOnlyWhatChanged) {
    ASSERT_EQ(install().exit_code, 0);
    // "file" is the one path a case damages and the one line install may then print. In the first
    // case it is empty and equals none of the four paths, so all four are watched for changes.
    struct Case {
        const char* rule;
        fs::path file;
        void (*disturb)(const fs::path&);
    } cases[] = {
        {"nothing changed", {}, nullptr},
        {"an edited icon is put back", icon, [](const fs::path& p) { std::ofstream(p) << "<svg/>"; }},
        {"a removed menu entry is put back", menu, [](const fs::path& p) { fs::remove(p); }},
        {"a program that lost its mode is fixed", program, [](const fs::path& p) { ::chmod(p.c_str(), 0700); }},
        {"a truncated program is put back", program,
         [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
    };
    // The cases share one home, so each one starts from what the case before it repaired.
    for (auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // The damage is done before the snapshot below, which leaves out the damaged file.
        if (c.disturb) c.disturb(c.file);
        struct Seen {
            fs::path path;
            ino_t inode;
            timespec modified;
        };
        // The inode number shows a file replaced by a new one, the modification time one rewritten
        // in place. Together they catch a rewrite even when the content is the same.
        std::vector<Seen> before;
        for (const fs::path& p : {program, menu, icon, symbolic})
            if (p != c.file) before.push_back({p, status(p).st_ino, status(p).st_mtim});

        auto r = install();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.disturb ? "Installed " + c.file.string() + "\n" : "Quillotone is up to date\n");
        // The others were neither rewritten nor replaced.
        for (const auto& b : before) {
            struct stat now = status(b.path);
            EXPECT_EQ(now.st_ino, b.inode) << b.path;
            EXPECT_EQ(now.st_mtim.tv_sec, b.modified.tv_sec) << b.path;
            EXPECT_EQ(now.st_mtim.tv_nsec, b.modified.tv_nsec) << b.path;
        }
        EXPECT_EQ(read(program), read(QUILLOTONE_EXE));
        EXPECT_EQ(status(program).st_mode & 07777, 0755u);
        // No temporary file is left beside any of them.
        for (const fs::path& p : {program, menu, icon, symbolic})
            EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1)
                << p.parent_path();
    }
}

TEST_F(Install, AnEnabledSignInEntryFollowsTheInstalledProgram) {
    const std::string elsewhere = startup::desktop_entry("/opt/old place/quillotone");
    struct Case {
        const char* rule;
        std::optional<std::string> setting;  // "startup" in the settings directory
        bool entry;                          // a sign-in entry exists before
        bool follows;                        // it then starts the installed program
    } cases[] = {
        {"on: the entry follows", "on", true, true},
        {"not yet decided counts as on", std::nullopt, true, true},
        {"only exactly \"off\" is off", "Off", true, true},
        {"an editor's line feed after it is not part of it", "off\n", true, false},
        {"off: the entry is left alone", "off", true, false},
        {"off without an entry: none is made", "off", false, false},
        {"on without an entry: none is made", "on", false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rule);
        fs::remove_all(home);
        fs::create_directory(home);
        if (c.setting) put(home / ".quillotone/startup", *c.setting);
        if (c.entry) put(sign_in, elsewhere);

        auto r = install();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const bool listed = r.out.find("Installed " + sign_in.string() + "\n") != std::string::npos;
        EXPECT_EQ(listed, c.follows) << r.out;
        if (c.follows) {
            EXPECT_EQ(read(sign_in), startup::desktop_entry(program.string()));
            EXPECT_EQ(install().out, "Quillotone is up to date\n");
        } else if (c.entry) {
            EXPECT_EQ(read(sign_in), elsewhere);
        } else {
            EXPECT_FALSE(fs::exists(sign_in));
        }
    }
}

TEST_F(Install, NeedsAUserDirectory) {
    ProcessOptions o;
    // An empty HOME gets the same report as an unset one. Joined to an empty path,
    // .local/bin/quillotone would be relative and land in the working directory.
    o.env["HOME"] = "";
    auto r = testing::run_process({QUILLOTONE_EXE, "install"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Missing user directory\n");
}

}  // namespace
}  // namespace quillotone
