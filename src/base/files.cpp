#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

namespace quillotone::files {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Status write_all(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> read_all(int fd) {
    // Settings include secrets (the pairing key): no copy of them stays behind in this buffer, nor in
    // memory the string gave up while it grew (room for the whole file is taken at once).
    struct Buffer {
        char bytes[4096];
        ~Buffer() { sodium_memzero(bytes, sizeof bytes); }
    } buf;
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
        ssize_t n = ::read(fd, buf.bytes, sizeof buf.bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        out.append(buf.bytes, static_cast<std::size_t>(n));
    }
    return out;
}

// O_NOFOLLOW's refusal is ELOOP, which a loop in the folders above also gives: only a link at the
// path itself is named as one. A FIFO without a reader refuses a writer with ENXIO.
Error open_error(const std::filesystem::path& path, int err) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (err == ELOOP && S_ISLNK(st.st_mode)) return Error(std::string(link_refused));
        if (err == ENXIO && !S_ISREG(st.st_mode)) return Error(std::string(not_regular));
    }
    return Error::from_errno(err);
}

// Opens a private file: no link followed, and without blocking, so that a FIFO left there cannot
// hang the program (it is refused as not a regular file).
Result<int> open_private(const std::filesystem::path& path, int flags, struct stat& st) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return open_error(path, errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        return S_ISREG(st.st_mode) ? Error::from_errno(err) : Error(std::string(not_regular));
    }
    return fd;
}

}  // namespace

Result<std::string> read(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return Error::from_errno(errno);
    return read_all(f.fd);
}

Result<std::string> read_private(const std::filesystem::path& path) {
    struct stat st {};
    auto fd = open_private(path, O_RDONLY, st);
    if (!fd) return fd.error();
    Fd f{*fd};
    return read_all(f.fd);
}

Status append_private(const std::filesystem::path& path, std::string_view content) {
    struct stat st {};
    auto fd = open_private(path, O_WRONLY | O_APPEND | O_CREAT, st);
    if (!fd) return fd.error();
    Fd f{*fd};
    // A new file's mode went through the umask; an older log may be readable by others.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(f.fd, 0600) != 0) return Error::from_errno(errno);
    for (;;) {
        const ssize_t n = ::write(f.fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::from_errno(errno);
        // A second write could land after another writer's line; a short one means the disk is full.
        if (static_cast<std::size_t>(n) != content.size()) return Error::from_errno(ENOSPC);
        return {};
    }
}

std::string temporary_name(std::string_view name) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> index(0, alphabet.size() - 1);
    std::string out(name);
    out += temporary_infix;
    for (std::size_t i = 0; i < temporary_suffix_size; ++i) out += alphabet[index(pick)];
    return out;
}

bool is_temporary_name(std::string_view name) {
    if (name.size() <= temporary_infix.size() + temporary_suffix_size) return false;
    const std::string_view suffix = name.substr(name.size() - temporary_suffix_size);
    const std::string_view infix = name.substr(name.size() - temporary_suffix_size - temporary_infix.size(),
                                               temporary_infix.size());
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    return infix == temporary_infix && std::all_of(suffix.begin(), suffix.end(), alnum);
}

namespace {

// Writes `content` to a new temporary file beside `path` and syncs it; returns its name. With
// `mode`, the file gets exactly that, whatever the umask would have taken from it; without, the
// kernel applies the umask to 0666 as for any new file. The process-wide umask is never changed,
// since another thread may be creating files at the same moment.
Result<std::string> write_temporary(const std::filesystem::path& path, std::string_view content,
                                    mode_t create_mode, bool exact) {
    const std::filesystem::path dir = path.parent_path();
    const std::string base = path.filename().string();
    std::string tmp;
    Fd f;
    for (int attempt = 0; f.fd < 0; ++attempt) {
        tmp = (dir / temporary_name(base)).string();
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (f.fd < 0 && (errno != EEXIST || attempt == 100)) return Error::from_errno(errno);
    }
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return Error::from_errno(err);
    };
    if (exact && ::fchmod(f.fd, create_mode) != 0) return fail(errno);
    if (auto w = write_all(f.fd, content); !w) {
        ::unlink(tmp.c_str());
        return w.error();
    }
    if (::fsync(f.fd) != 0) return fail(errno);
    return tmp;
}

Status rename_over(const std::string& tmp, const std::filesystem::path& path) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno(err);
}

}  // namespace

Status write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // An existing file's permissions, which the rename would otherwise replace; never a link's target's.
    struct stat st {};
    const bool existing = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    auto tmp = write_temporary(path, content, existing ? st.st_mode & 07777 : mode, existing);
    if (!tmp) return tmp.error();
    return rename_over(*tmp, path);
}

Staged::Staged(Staged&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, std::string())) {}

Staged::~Staged() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Status Staged::commit() {
    auto renamed = rename_over(temporary_, path_);
    temporary_.clear();
    return renamed;
}

Result<Staged> stage_private(const std::filesystem::path& path, std::string_view content) {
    // The rename would replace a link without following it; refused all the same, so that nobody's
    // link silently becomes our file. What cannot be renamed over is found now, before anything changed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return Error(std::string(link_refused));
        if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    }
    auto tmp = write_temporary(path, content, 0600, true);
    if (!tmp) return tmp.error();
    return Staged(path.string(), std::move(*tmp));
}

Status write_private(const std::filesystem::path& path, std::string_view content) {
    auto staged = stage_private(path, content);
    if (!staged) return staged.error();
    return staged->commit();
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0, n = text.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < n) {
        unsigned c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned b = byte(i + k);
            if ((b & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace quillotone::files
