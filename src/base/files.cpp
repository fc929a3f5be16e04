#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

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

}  // namespace

Result<std::string> read(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return Error::from_errno(errno);
    // Settings include secrets (the pairing key): no copy of them stays behind in this buffer, nor in
    // memory the string gave up while it grew (room for the whole file is taken at once).
    struct Buffer {
        char bytes[4096];
        ~Buffer() { sodium_memzero(bytes, sizeof bytes); }
    } buf;
    std::string out;
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.bytes, sizeof buf.bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        out.append(buf.bytes, static_cast<std::size_t>(n));
    }
    return out;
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

// With `keep`, an existing file's permissions are kept (the rename would otherwise replace them);
// without, the file gets `mode` exactly.
Status replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode, bool keep) {
    struct stat st {};
    const bool existing = keep && ::stat(path.c_str(), &st) == 0;
    if (existing) mode = st.st_mode & 07777;
    const bool exact = existing || !keep;

    // The kernel applies the umask to the mode given here, as for any new file; the process-wide
    // umask is never changed, since another thread may be creating files at the same moment.
    const std::filesystem::path dir = path.parent_path();
    const std::string base = path.filename().string();
    std::string tmp;
    Fd f;
    for (int attempt = 0; f.fd < 0; ++attempt) {
        tmp = (dir / temporary_name(base)).string();
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f.fd < 0 && (errno != EEXIST || attempt == 100)) return Error::from_errno(errno);
    }
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return Error::from_errno(err);
    };
    // An existing file's mode (or a secret's) exactly, whatever the umask would have taken from it.
    if (exact && ::fchmod(f.fd, mode) != 0) return fail(errno);
    if (auto w = write_all(f.fd, content); !w) {
        ::unlink(tmp.c_str());
        return w;
    }
    if (::fsync(f.fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace

Status write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    return replace_file(path, content, mode, true);
}

Status write_private(const std::filesystem::path& path, std::string_view content) {
    return replace_file(path, content, 0600, false);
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
