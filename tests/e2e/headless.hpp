// The application without a window on one simulated computer, configured for its role and started
// from the command line or as its sign-in entry starts it. Test thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "computer.hpp"

namespace quillotone {

// The command line that the sign-in entry of `c` runs, for a shell: the entry's Exec value with the
// entry format's string escapes undone (what a session manager does before it splits the words).
inline std::string sign_in_command(const Computer& c) {
    const auto entry =
        files::read(std::filesystem::path(c.home.path()) / ".config/autostart/app.quillotone.desktop").value_or("");
    std::string exec = entry.substr(entry.find("Exec=") + 5);
    exec.erase(exec.find('\n'));
    std::string plain;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if ((exec[i] == '\\' || exec[i] == '%') && i + 1 < exec.size() && exec[i + 1] == exec[i]) ++i;
        plain += exec[i];
    }
    return plain;
}

// A headless application, its standard output kept in NAME.out and its errors in NAME.err in the
// computer's home. `configure` is what `quillotone configure` is given first ("receive", or "send"
// and an address).
struct Headless {
    Headless(const Computer& c, const std::vector<std::string>& configure, const std::string& name,
             bool at_sign_in = false)
        : out{c.home.path() + "/" + name + ".out"}, err(c.home.path() + "/" + name + ".err") {
        std::filesystem::remove(out.path);
        std::filesystem::remove(err);
        // The sign-in entry names an installed program only.
        if (at_sign_in) {
            EXPECT_EQ(c.run({"install"}).exit_code, 0);
        }
        std::vector<std::string> args{"configure"};
        args.insert(args.end(), configure.begin(), configure.end());
        EXPECT_EQ(c.run(args).exit_code, 0);
        if (at_sign_in)
            child.emplace(c.host.exec({"/bin/sh", "-c", "exec " + sign_in_command(c)}), c.env(), out.path, err);
        else
            child.emplace(c.start({"app", "--headless"}, err, out.path));
    }
    std::string errors() const { return files::read(err).value_or(""); }

    Printed out;
    std::string err;
    std::optional<testing::Child> child;
};

// A headless receiver whose stream plays on the computer's speakers.
inline std::unique_ptr<Headless> receiving(Computer& c, const std::string& name = "receiver", bool at_sign_in = false) {
    using namespace std::chrono_literals;
    auto r = std::make_unique<Headless>(c, std::vector<std::string>{"receive"}, name, at_sign_in);
    EXPECT_TRUE(r->out.shows(0, "Waiting for audio", 5s)) << r->out.text() << r->errors();
    EXPECT_TRUE(testing::eventually([&] { return !c.sound.sinks_playing("Quillotone").empty(); }, 5s));
    c.warm();
    return r;
}

}  // namespace quillotone
