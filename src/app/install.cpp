#include "app/install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "startup/startup.hpp"
#include "state/settings.hpp"

namespace quillotone::app {
namespace {

namespace fs = std::filesystem;

constexpr mode_t program_mode = 0755;

// The logo: eight bars, the first four in the accent colour, the last four in the text colour,
// centred on a transparent square.
constexpr std::string_view icon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
    R"(<g stroke-width="2" stroke-linecap="round">)"
    R"(<g stroke="#ff9365">)"
    R"(<line x1="1.5" y1="10.3" x2="1.5" y2="13.7"/>)"
    R"(<line x1="4.5" y1="7.75" x2="4.5" y2="16.25"/>)"
    R"(<line x1="7.5" y1="4.35" x2="7.5" y2="19.65"/>)"
    R"(<line x1="10.5" y1="7.75" x2="10.5" y2="16.25"/>)"
    R"(</g><g stroke="#f5f5f7">)"
    R"(<line x1="13.5" y1="7.75" x2="13.5" y2="16.25"/>)"
    R"(<line x1="16.5" y1="4.35" x2="16.5" y2="19.65"/>)"
    R"(<line x1="19.5" y1="7.75" x2="19.5" y2="16.25"/>)"
    R"(<line x1="22.5" y1="10.3" x2="22.5" y2="13.7"/>)"
    R"(</g></g></svg>)"
    "\n";

struct Placement {
    fs::path path;
    std::string content;
    bool program = false;  // mode 0755 exactly, whatever the umask
};

bool in_place(const Placement& p) {
    auto existing = files::read(p.path);
    if (!existing || *existing != p.content) return false;
    if (!p.program) return true;
    struct stat st {};
    return ::stat(p.path.c_str(), &st) == 0 && (st.st_mode & 07777) == program_mode;
}

Status place(const Placement& p) {
    std::error_code ec;
    fs::create_directories(p.path.parent_path(), ec);
    if (ec) return Error("Cannot install " + p.path.string(), Error(ec.message()));
    if (auto w = files::write_atomic(p.path, p.content, p.program ? program_mode : 0644); !w)
        return Error("Cannot install " + p.path.string(), w.error());
    // A new file's mode went through the umask and an existing one's was kept; the program's is fixed.
    if (p.program && ::chmod(p.path.c_str(), program_mode) != 0)
        return Error("Cannot install " + p.path.string(), Error::from_errno(errno));
    return {};
}

}  // namespace

// The same bars in one colour, as filled shapes, for the tray: a host recolours a symbolic icon's
// fills to its panel's text colour, so it shows on light and dark panels alike.
constexpr std::string_view symbolic_icon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 24 24"><g fill="#bebebe">)"
    R"(<rect x="0.5" y="9.3" width="2" height="5.4" rx="1"/>)"
    R"(<rect x="3.5" y="6.75" width="2" height="10.5" rx="1"/>)"
    R"(<rect x="6.5" y="3.35" width="2" height="17.3" rx="1"/>)"
    R"(<rect x="9.5" y="6.75" width="2" height="10.5" rx="1"/>)"
    R"(<rect x="12.5" y="6.75" width="2" height="10.5" rx="1"/>)"
    R"(<rect x="15.5" y="3.35" width="2" height="17.3" rx="1"/>)"
    R"(<rect x="18.5" y="6.75" width="2" height="10.5" rx="1"/>)"
    R"(<rect x="21.5" y="9.3" width="2" height="5.4" rx="1"/>)"
    R"(</g></svg>)"
    "\n";

// The menu entry. Its Exec value is quoted exactly as the sign-in entry quotes the same program,
// with the command `app` in place of `login`; the quoted path holds no line feed (it is escaped),
// so the value ends at the first " login" line end.
std::string menu_entry(const std::string& executable) {
    const std::string sign_in = startup::desktop_entry(executable);
    constexpr std::string_view key = "\nExec=", command = " login\n";
    const std::size_t from = sign_in.find(key) + key.size();
    const std::string quoted = sign_in.substr(from, sign_in.find(command, from) - from);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillotone\n"
           "Comment=Play this computer’s sound on another computer’s speakers\n"
           "Exec=" + quoted + " app\n"
           "Icon=quillotone\n"
           "Categories=AudioVideo;Audio;\n"
           "Terminal=false\n";
}

std::string_view icon_svg() { return icon; }
std::string_view symbolic_icon_svg() { return symbolic_icon; }

Status install(const fs::path& user_dir) {
    if (user_dir.empty()) return Error("Missing user directory");
    // Read through the link itself, so that a program replaced since it started copies as it runs.
    auto program = files::read("/proc/self/exe");
    if (!program) return Error("Cannot read the running program", program.error());

    const fs::path executable = user_dir / ".local/bin/quillotone";
    std::vector<Placement> placements = {
        {executable, std::move(*program), true},
        {user_dir / ".local/share/applications/app.quillotone.desktop", menu_entry(executable.string())},
        {user_dir / ".local/share/icons/hicolor/scalable/apps/quillotone.svg", std::string(icon_svg())},
        {user_dir / ".local/share/icons/hicolor/symbolic/apps/quillotone-symbolic.svg", std::string(symbolic_icon)},
    };
    // Start at sign-in stays as the user set it: an entry that exists, while the setting is not
    // "off", is pointed at the installed program; none is made here.
    const fs::path sign_in = startup::autostart_path(user_dir);
    const bool startup_on = settings::parse_startup(settings::read(user_dir / ".quillotone", "startup")).value_or(true);
    std::error_code ec;
    if (startup_on && fs::exists(sign_in, ec))
        placements.push_back({sign_in, startup::desktop_entry(executable.string())});

    int written = 0;
    for (const auto& p : placements) {
        if (in_place(p)) continue;
        if (auto s = place(p); !s) return s;
        std::printf("Installed %s\n", p.path.c_str());
        std::fflush(stdout);
        ++written;
    }
    if (written == 0) {
        std::printf("Quillotone is up to date\n");
        std::fflush(stdout);
    }
    return {};
}

}  // namespace quillotone::app
