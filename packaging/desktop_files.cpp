// Writes the menu entry and the icon that the Debian package installs, from the same source as
// `quillotone install`: desktop_files DIR EXECUTABLE writes DIR/app.quillotone.desktop (starting
// EXECUTABLE, a path or a name to find on PATH), DIR/quillotone.svg and DIR/quillotone-symbolic.svg. Runs at build time.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "app/install.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: desktop_files DIR EXECUTABLE\n");
        return 2;
    }
    namespace q = quillotone;
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::pair<std::string, std::string> files[] = {
        {"app.quillotone.desktop", q::app::menu_entry(argv[2])},
        {"quillotone.svg", std::string(q::app::icon_svg())},
        {"quillotone-symbolic.svg", std::string(q::app::symbolic_icon_svg())},
    };
    for (const auto& [name, content] : files) {
        if (auto w = q::files::write_atomic(dir / name, content, 0644); !w) {
            std::fprintf(stderr, "%s: %s\n", (dir / name).c_str(), w.error().report().c_str());
            return 1;
        }
    }
    return 0;
}
