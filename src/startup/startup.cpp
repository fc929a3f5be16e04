/*
 * Decides which program the sign-in entry may name, and writes or removes that entry. set finds
 * the running executable, then HOME, then the entry's path. Turning on goes through
 * installed_program, so nothing is created when no installed program is found; turning off only
 * unlinks the file. The two text builders escape the executable's path for their own format and
 * touch no files.
 */
#include "startup/startup.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"

namespace quillotone::startup {
namespace {

// The search resumes after the inserted text; otherwise replacing "&" with "&amp;" would find its
// own result again and never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Quotes one argument of a desktop entry's Exec key: inside double quotes, `"`, `` ` ``, `$` and
// `\` take a backslash; then the whole value gets the string escapes of the entry format (`\` is
// written `\\`, control characters as `\n`, `\t`, `\r`) and `%` doubles so no field code is seen.
std::string exec_argument(std::string_view path) {
    std::string quoted = "\"";
    for (char c : path) {
        // The two passes add up: /a$b becomes "/a\$b" here and "/a\\$b" after the second pass, and
        // a single backslash in the path ends up as four.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

Result<std::filesystem::path> executable_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::from_errno(errno);
    // readlink cuts a long path without an error, so a completely filled buffer is taken as a cut
    // one.
    if (static_cast<std::size_t>(n) == buf.size()) return Error("File name too long");
    buf.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(buf);
}

std::filesystem::path user_copy(const std::filesystem::path& home) { return home / ".local/bin/quillotone"; }

bool runs_installed(const std::filesystem::path& executable, const std::filesystem::path& home) {
    // Only the folder is compared: /usr/bin/quillotone gives /usr/bin, and the program's own file
    // name plays no part.
    const std::filesystem::path dir = executable.lexically_normal().parent_path();
    // With an error code, a folder that does not exist counts as no match instead of throwing.
    std::error_code ec;
    for (const std::filesystem::path& installed :
         {user_copy(home).parent_path(), std::filesystem::path("/usr/bin"), std::filesystem::path("/usr/local/bin"),
          std::filesystem::path("/bin")}) {
        // Comparing the text first needs no file system, so it matches even when the folder does
        // not exist.
        if (dir == installed.lexically_normal()) return true;
        // The running program's path has its links resolved; HOME may go through one (/home → /var/home).
        if (std::filesystem::equivalent(dir, installed, ec)) return true;
    }
    return false;
}

Result<std::filesystem::path> installed_program(const std::filesystem::path& home) {
    auto exe = executable_path();
    if (!exe) return exe.error();
    if (runs_installed(*exe, home)) return *exe;
    std::error_code ec;
    if (std::filesystem::exists(user_copy(home), ec)) return user_copy(home);
    return Error(not_installed_text);
}

std::string desktop_entry(std::string_view executable) {
    std::string exec = exec_argument(text::decode_lossy(executable));
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillotone\n"
           "Comment=Carries this computer’s sound to another computer’s speakers\n"
           "Exec=" + exec + " login\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string launch_agent(std::string_view executable) {
    std::string exe = text::decode_lossy(executable);
    // The ampersand goes first: after the others it would turn "&lt;" into "&amp;lt;".
    replace_all(exe, "&", "&amp;");
    replace_all(exe, "<", "&lt;");
    replace_all(exe, ">", "&gt;");
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Label</key>"
           "<string>app.quillotone.desktop</string><key>ProgramArguments</key><array><string>" +
           exe +
           "</string><string>login</string></array><key>RunAtLoad</key><true/></dict></plist>";
}

std::filesystem::path autostart_path(const std::filesystem::path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An unset or relative XDG_CONFIG_HOME falls back to .config under `home`.
    std::filesystem::path dir = config && std::filesystem::path(config).is_absolute()
                                    ? std::filesystem::path(config)
                                    : home / ".config";
    return dir / "autostart" / autostart_name;
}

Status set(bool on) {
    auto exe = executable_path();
    if (!exe) return exe.error();
    const char* home = std::getenv("HOME");
    if (home == nullptr) return Error("HOME missing");
    const std::filesystem::path file = autostart_path(home);

    if (on) {
        auto program = installed_program(home);
        if (!program) return program.error();
        std::error_code ec;
        // The entry's folder may not exist yet on a new account; one that is already there is no
        // error.
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return Error(ec.message());
        return files::write_atomic(file, desktop_entry(program->string()));
    }
    // A missing entry counts as success, so turning off twice works.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
    return {};
}

}  // namespace quillotone::startup
