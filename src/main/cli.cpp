#include "main/cli.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"
#include "net/key_discovery.hpp"
#include "net/key.hpp"
#include "net/nearby/check_code.hpp"
#include "net/nearby/identity.hpp"
#include "net/nearby/nearby_discovery.hpp"
#include "activity/receive_loop.hpp"
#include "app/headless.hpp"
#include "ui/window.hpp"
#include "state/changes.hpp"
#include "activity/sender_loop.hpp"
#include "net/source.hpp"
#include "app/install.hpp"
#include "main/signals.hpp"
#include "state/run.hpp"
#include "state/settings.hpp"
#include "platform/platform.hpp"
#include "startup/startup.hpp"

namespace quillotone::cli {
namespace {

using Path = std::filesystem::path;

Error missing_argument() { return Error("Missing argument. See quillotone help"); }

// Compact JSON, UTF-8 as is, then one line feed on standard output.
void print_json(const nlohmann::json& j) {
    // Indent -1 keeps the JSON on one line. The replace handler puts U+FFFD in place of invalid
    // UTF-8, where the default handler would throw; device names and log text can come from
    // outside the program.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Result<IpAddress> parse_ip(const std::string& text) {
    auto ip = IpAddress::parse(text);
    if (!ip) return Error(std::string(invalid_ip_message));
    return *ip;
}

// The application: the window when a display is there (and not asked to run headless), else
// without one, resuming the role chosen last and printing its status lines. Both until Ctrl-C,
// SIGTERM or quit.
Status application(const Path& home, bool at_sign_in, const std::vector<std::string>& args) {
    // Arguments a command does not use are ignored, as for every command.
    bool headless = false;
    // Starts at 1 because args[0] is the command; with no arguments at all the loop does not run.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--headless") headless = true;
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        // A variable that is set but empty counts as absent.
        return v && *v;
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) headless = true;
    if (headless) {
        // Both lambdas refer to this local, which is sound because until_signal joins its watcher
        // thread before it returns.
        app::Doorbell bell;
        return until_signal([&] { bell.stop(); }, [&] { return app::run_headless(home, at_sign_in, bell); });
    }
    std::atomic<bool> stop{false};
    return until_signal(
        [&] {
            // Set before the wake-up, so whatever the wake rouses already finds the flag raised.
            stop = true;
            ui::wake();
        },
        [&] { return ui::show(home, at_sign_in, stop); });
}

// A setting that must exist: its whole text, or the file-system error.
Result<std::string> read_required(const Path& home, std::string_view name) {
    auto r = files::read_private(home / name);
    if (!r) return Error("Cannot read " + (home / name).string(), r.error());
    return r;
}

// Refuses to replace an existing key. The 16 random bytes become the stored text, and both local
// copies are wiped.
Status keygen(const Path& home) {
    if (settings::exists(home, "key")) return Error("Already paired");
    std::array<std::uint8_t, 16> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    std::string key = hex::encode(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    // The result is kept rather than returned at once, so the key text is wiped whether or not the
    // write succeeded.
    auto w = settings::write(home, "key", key);
    sodium_memzero(key.data(), key.size());
    return w;
}

// Takes the key from standard input, which keeps it out of the argument list. The line is checked
// before it is stored, and it is wiped on both paths. Unlike keygen, this does not look for an
// existing key first.
Status import_key(const Path& home) {
    std::string line;
    std::getline(std::cin, line);
    auto check = net::key(line);
    if (!check) {
        sodium_memzero(line.data(), line.size());
        return check.error();
    }
    auto w = settings::write(home, "key", text::trim(line));
    sodium_memzero(line.data(), line.size());
    return w;
}

// Turns start at sign-in on the first time any role is configured: the sign-in entry is made here,
// and "startup" joins `batch`. A program that is not installed (a build or download folder) gets no
// sign-in entry, which would start it from there: the role is kept, and a note says how to install;
// the next configure after installing turns it on.
Status first_startup(const Path& home, settings::Batch& batch) {
    if (settings::exists(home, "startup")) return {};
    if (!startup::installed_program(home.parent_path())) {
        std::fprintf(stderr, "Start at sign-in: %s\n", startup::not_installed_text);
        return {};
    }
    // Written before the entry, so that a full disk fails before the entry is made.
    if (auto w = batch.add("startup", "on"); !w) return w;
    return startup::set(true);
}

// A configure that fails changes no setting: every new value is written before any is put in place,
// and the paired computers ("target", "targets") are forgotten only once they are.
Status configure(const Path& home, const std::vector<std::string>& args) {
    if (args.size() < 2) return missing_argument();
    const std::string& role = args[1];
    // A receiver's setting, not a role: the role and start at sign-in stay as they are.
    if (role == "speaker-delay") {
        if (args.size() < 3) return missing_argument();
        auto ms = settings::parse_speaker_delay(args[2]);
        if (!ms) return ms.error();
        return change_speaker_delay(home, nullptr, *ms);
    }
    if (role != "receive" && role != "send" && role != "off")
        return Error("Use receive, send [IP], off or speaker-delay MS");
    settings::Batch batch(home);
    if (role == "send") {
        std::string hint = args.size() > 2 ? args[2] : std::string();
        if (!hint.empty()) {
            auto ip = parse_ip(hint);
            if (!ip) return ip.error();
            if (!net::nearby::local(*ip)) return Error("Expected a local IPv4 address");
        }
        if (auto w = batch.add("hint", hint); !w) return w;
    }
    const char* mode = role == "receive" ? "listen" : role == "send" ? "stream" : "off";
    if (auto w = batch.add("mode", mode); !w) return w;
    if (auto s = first_startup(home, batch); !s) return s;
    if (auto c = batch.commit(); !c) return c;
    if (role != "send") return {};
    if (auto r = settings::remove(home, "target"); !r) return r;
    return settings::remove(home, "targets");
}

Status autostart(const Path& home, const std::vector<std::string>& args) {
    if (args.size() < 2) return missing_argument();
    const std::string& v = args[1];
    if (v != "on" && v != "off") return Error("Use on or off");
    // As in first_startup, the setting is recorded only after the system entry has changed.
    if (auto s = startup::set(v == "on"); !s) return s;
    return settings::write(home, "startup", v);
}

// The last line of the activity log, without its line ending; null when there is none.
nlohmann::json last_event(const Path& home) {
    auto log = files::read_private(home / "audio.log");
    if (!log || log->empty()) return nullptr;
    std::string_view text = *log;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    auto at = text.rfind('\n');
    return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

Status status(const Path& home, const std::string& output) {
    auto raw = [&](std::string_view name) { return settings::read(home, name).value_or(""); };
    auto target = settings::read_raw(home, "target");
    nlohmann::json j = {
        {"last_event", last_event(home)},
        {"legacy_key", settings::exists(home, "key")},
        {"mode", raw("mode")},
        {"output", output},
        {"paired", target && target->size() == 64},
        {"speaker_delay_ms", settings::read_speaker_delay(home)},
        {"startup", raw("startup")},
    };
    print_json(j);
    return {};
}

Status discover() {
    auto found = net::discover();
    if (!found) return found.error();
    print_json(*found);
    return {};
}

Status nearby(const std::optional<IpAddress>& hint) {
    auto devices = net::nearby::discover(hint);
    if (!devices) return devices.error();
    nlohmann::json list = nlohmann::json::array();
    for (auto& d : *devices) {
        IpAddress ip = d.ip();
        list.push_back({d.name, ip.to_string()});
    }
    // The names come from other computers: whatever in them would draw nothing in a terminal, or
    // reorder it, is written as an escape, which reads back as the same name.
    std::string json = text::escape_hidden(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    json += '\n';
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fflush(stdout);
    return {};
}

Status list_outputs() {
    auto list = platform::outputs();
    if (!list) return list.error();
    auto j = nlohmann::json::array();
    for (const auto& o : *list) j.push_back(nlohmann::json::array({o.id, o.name}));
    print_json(j);
    return {};
}

// "default" follows the system's default output and needs no listing.
Status choose_output(const Path& home, const std::string& id) {
    if (id == "default") return change_output(home, nullptr, "");
    auto list = platform::outputs();
    if (!list) return list.error();
    // The converted id is both what the listing is searched for and what gets stored, not the text
    // as typed. An id that is not listed changes nothing.
    const std::string wanted = platform::listed_id(id);
    for (const auto& o : *list)
        if (o.id == wanted) return change_output(home, nullptr, wanted);
    return Error("Unknown output");
}

}  // namespace

Status main_result(const std::vector<std::string>& args) {
    auto home_result = settings::home();
    if (!home_result) return home_result.error();
    const Path home = *home_result;
    // Read raw: an unreadable or missing file is the empty selection.
    std::string output = settings::read_raw(home, "output").value_or("");
    Run run(output, home / "audio.log");
    // The speakers' own delay is theirs whoever plays: the command line counts it in too.
    *run.speaker_delay_ms().lock() = settings::read_speaker_delay(home);

    const std::string command = args.empty() ? "app" : args[0];
    auto operand = [&](std::size_t i) -> std::optional<std::string> {
        if (args.size() > i) return args[i];
        return std::nullopt;
    };

    if (command == "help" || command == "--help") {
        std::printf("%.*s\n", static_cast<int>(usage.size()), usage.data());
        std::fflush(stdout);
        return {};
    }
    if (command == "keygen") return keygen(home);
    if (command == "import-key") return import_key(home);
    if (command == "configure") return configure(home, args);
    if (command == "autostart") return autostart(home, args);
    if (command == "status") return status(home, output);
    if (command == "install") return app::install(home.parent_path());  // home is HOME/.quillotone
    if (command == "app" || command == "login") return application(home, command == "login", args);
    if (command == "outputs") return list_outputs();
    if (command == "discover") return discover();
    if (command == "code") {
        // The identity is made here when this computer has none yet, as receiving would make it.
        auto identity = net::nearby::Identity::load(home);
        if (!identity) return identity.error();
        std::printf("%s\n", net::nearby::check_code(identity->public_key()).c_str());
        std::fflush(stdout);
        return {};
    }
    if (command == "output") {
        auto id = operand(1);
        if (!id) return missing_argument();
        return choose_output(home, *id);
    }
    if (command == "nearby") {
        std::optional<IpAddress> hint;
        if (auto ip = operand(1)) {
            auto parsed = parse_ip(*ip);
            if (!parsed) return parsed.error();
            hint = *parsed;
        }
        return nearby(hint);
    }
    // Where a person watches: the status lines, which the log keeps too, as they come.
    if ((command == "receive" || command == "send" || command == "legacy-receive") && ::isatty(STDERR_FILENO))
        run.set_status_echo([](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            std::fflush(stderr);
        });
    if (command == "receive") {
        auto key = read_required(home, "key");
        if (!key) return key.error();
        return until_signal(run, [&] { return activity::receive(run.clone(), net::Source::key(std::move(*key))); });
    }
    if (command == "legacy-receive") {
        auto ip = operand(1);
        if (!ip) return missing_argument();
        auto parsed = parse_ip(*ip);
        if (!parsed) return parsed.error();
        return until_signal(run, [&] { return activity::receive(run.clone(), net::Source::address(*parsed)); });
    }
    if (command == "send") {
        if (!operand(1)) return missing_argument();
        const std::vector<std::string> hosts(args.begin() + 1, args.end());
        if (hosts.size() > max_receivers) return Error("At most " + std::to_string(max_receivers) + " computers at once");
        auto key = read_required(home, "key");
        if (!key) return key.error();
        auto sent = until_signal(run, [&] { return activity::send(run.clone(), hosts, *key); });
        sodium_memzero(key->data(), key->size());
        return sent;
    }
    if (command == "pace") {
        auto name = operand(1);
        if (!name) return missing_argument();
        return platform::pace(*name);
    }
    return Error("Unknown command. See quillotone help");
}

void report(const Error& error) {
    std::string line = error.report();
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    auto home = settings::home();
    if (!home) return;
    (void)settings::write(*home, "error.log", line);
}

}  // namespace quillotone::cli
