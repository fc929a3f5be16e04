#include "state/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "state/party.hpp"

namespace quillotone::settings {

Result<std::filesystem::path> home() {
    const char* env = std::getenv("HOME");
    // An empty HOME would put the settings in whatever directory the program was started from.
    if (env == nullptr || *env == '\0') return Error("Missing user directory");
    std::filesystem::path dir = std::filesystem::path(env) / ".quillotone";
    // Whatever fails here names the folder: the user must know where to look.
    const auto cannot_use = [&dir](const Error& why) { return Error("Cannot use " + dir.string(), why); };
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return cannot_use(Error(ec.message()));
    if (!std::filesystem::is_directory(dir, ec)) return cannot_use(Error(std::strerror(ENOTDIR)));
    if (::chmod(dir.c_str(), 0700) != 0) return cannot_use(Error::from_errno(errno));
    remove_stale_temporaries(dir);
    tighten_secrets(dir);
    return dir;
}

void tighten_secrets(const std::filesystem::path& dir) {
    for (std::string_view name : secret_settings) {
        const std::filesystem::path path = dir / name;
        struct stat st {};
        // Only our own regular file, not whatever a link points to.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // The mask keeps the owner's bits and drops the rest: 0644 becomes 0600, while 0400 is
        // left as it is.
        if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
    }
}

void remove_stale_temporaries(const std::filesystem::path& dir) {
    const std::time_t now = std::time(nullptr);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path path = it->path();
        if (!files::is_temporary_name(path.filename().string())) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A young one may belong to a writer in another process that is about to rename it.
        if (now - st.st_mtime < stale_temporary_age.count()) continue;
        ::unlink(path.c_str());
    }
}

std::string value_of(std::string text) {
    if (text.ends_with('\n')) {
        text.pop_back();
        if (text.ends_with('\r')) text.pop_back();
    }
    return text;
}

std::optional<std::string> read_raw(const std::filesystem::path& dir, std::string_view name) {
    auto r = files::read_private(dir / name);
    if (!r) return std::nullopt;
    return value_of(std::move(r).value());
}

std::optional<std::string> read(const std::filesystem::path& dir, std::string_view name) {
    auto r = read_raw(dir, name);
    if (!r || !files::valid_utf8(*r)) return std::nullopt;
    return r;
}

bool exists(const std::filesystem::path& dir, std::string_view name) {
    struct stat st {};
    return ::lstat((dir / name).c_str(), &st) == 0;
}

namespace {

Error cannot_write(const std::filesystem::path& path, const Error& cause) {
    return Error("Cannot write " + path.string(), cause);
}

}  // namespace

Status write(const std::filesystem::path& dir, std::string_view name, std::string_view value) {
    auto path = dir / name;
    if (auto w = files::write_private(path, value); !w) return cannot_write(path, w.error());
    return {};
}

Status remove(const std::filesystem::path& dir, std::string_view name) {
    auto path = dir / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno("Cannot remove " + path.string(), errno);
    return {};
}

Status Batch::add(std::string_view name, std::string_view value) {
    auto path = dir_ / name;
    auto staged = files::stage_private(path, value);
    if (!staged) {
        staged_.clear();  // the batch fails whole: none of its temporaries stays behind
        return cannot_write(path, staged.error());
    }
    staged_.emplace_back(std::move(path), std::move(*staged));
    return {};
}

Status Batch::commit() {
    auto staged = std::move(staged_);
    for (auto& [path, value] : staged)
        if (auto c = value.commit(); !c) return cannot_write(path, c.error());
    return {};
}

// The cap applies to numbers that fit 16 bits: "250" gives 200, but "70000" fails to convert and
// gives 100. "+50" gives 50 and "50%" gives 100.
std::uint16_t parse_volume(const std::optional<std::string>& text) {
    if (!text) return 100;
    std::string_view v = text::trim(*text);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint16_t value = 0;
    if (v.empty() || v.front() == '+' || v.front() == '-') return 100;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec != std::errc() || end != v.data() + v.size()) return 100;
    return value > 200 ? 200 : value;
}

Result<int> parse_speaker_delay(std::string_view text) {
    std::string_view v = text::trim(text);
    bool negative = false;
    // U+2212, the minus sign of a typeset page, as a copy from one brings it.
    constexpr std::string_view minus_sign = "\u2212";
    if (v.starts_with(minus_sign)) {
        negative = true;
        v.remove_prefix(minus_sign.size());
    } else if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    const Error not_a_number("Speaker delay must be a whole number of milliseconds, like 40 or -20");
    // from_chars takes no sign of its own here: a second one is not a number.
    if (v.empty() || v.front() < '0' || v.front() > '9') return not_a_number;
    long long value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (end != v.data() + v.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return not_a_number;
    if (negative) value = -value;
    if (ec == std::errc::result_out_of_range || value < speaker_delay_min_ms || value > speaker_delay_max_ms)
        return Error("Speaker delay must be from " + std::to_string(speaker_delay_min_ms) + " to " +
                     std::to_string(speaker_delay_max_ms) + " ms");
    return static_cast<int>(value);
}

int read_speaker_delay(const std::filesystem::path& dir) {
    const auto text = read(dir, "speaker-delay");
    if (!text) return speaker_delay_default_ms;
    return parse_speaker_delay(*text).value_or(speaker_delay_default_ms);
}

Mode parse_mode(const std::optional<std::string>& text) {
    if (text == "listen") return Mode::listen;
    if (text == "stream") return Mode::stream;
    return Mode::choose;
}

std::optional<bool> parse_startup(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return *text != "off";
}

Result<std::optional<std::array<std::uint8_t, 32>>> read_target(const std::filesystem::path& dir) {
    auto r = files::read_private(dir / "target");
    if (!r) {
        if (!exists(dir, "target")) return std::optional<std::array<std::uint8_t, 32>>{};
        return r.error();
    }
    const std::string value = value_of(std::move(r).value());
    if (value.empty()) return std::optional<std::array<std::uint8_t, 32>>{};
    auto bytes = hex::decode(value);
    if (!bytes) return Error("Invalid character in the paired computer’s key");
    if (bytes->size() != 32) return Error("Select the computer again");
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return std::optional(key);
}

Result<std::vector<Key>> read_targets(const std::filesystem::path& dir) {
    auto target = read_target(dir);
    if (!target) return target.error();
    if (!*target) return std::vector<Key>{};
    const Key first = **target;
    auto r = files::read_private(dir / "targets");
    if (!r) {
        if (!exists(dir, "targets")) return std::vector<Key>{first};
        return Error("Cannot read the remembered computers", r.error());
    }
    std::vector<Key> keys;
    std::size_t number = 0;
    std::string_view rest = r.value();
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        ++number;
        if (line.empty()) continue;
        auto bytes = hex::decode(line);
        if (!bytes || bytes->size() != 32)
            return Error("Line " + std::to_string(number) + " of the remembered computers is not a computer’s key: select them again");
        Key key{};
        std::copy(bytes->begin(), bytes->end(), key.begin());
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        if (keys.size() == max_receivers)
            return Error("More than " + std::to_string(max_receivers) + " remembered computers: select them again");
        keys.push_back(key);
    }
    if (std::find(keys.begin(), keys.end(), first) == keys.end()) return std::vector<Key>{first};
    return keys;
}

std::string targets_text(const std::vector<Key>& keys) {
    std::string text;
    for (const Key& k : keys) text += hex::encode(k) + "\n";
    return text;
}

}  // namespace quillotone::settings
