#include "net/nearby/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/files.hpp"
#include "base/text.hpp"

namespace quillotone::net::nearby {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Creates `path` holding 32 fresh random bytes, or fails if it exists. The bytes go to a private
// temporary file first and are linked into place only once complete: a crash or a full disk
// never leaves a short "identity" that every later start would reject.
Status create_identity(const std::filesystem::path& path) {
    // Named like write_atomic's temporaries, so that one a crash left behind is removed at a later start.
    std::string tmp = path.string() + std::string(files::temporary_infix) + "XXXXXX";
    Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};  // created 0600
    if (f.fd < 0) return Error::from_errno(errno);
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return Error::from_errno(err);
    };
    if (::fchmod(f.fd, 0600) != 0) return fail(errno);
    StaticSecret secret;
    randombytes_buf(secret.data(), secret.size());
    const std::uint8_t* p = secret.data();
    std::size_t left = secret.size();
    while (left > 0) {
        ssize_t n = ::write(f.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) return fail(errno);
    // link() is the exclusive create: it fails with EEXIST if "identity" appeared meanwhile.
    if (::link(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    ::unlink(tmp.c_str());
    return {};
}

// A link where the identity belongs is nobody's choice of ours: another file's secret is never
// taken for this computer's.
Error refused(const std::filesystem::path& path, std::string_view why) {
    return Error("Cannot read " + path.string(), Error(std::string(why)));
}

// Reads up to one byte more than a secret holds, straight into wiped memory, so that the secret
// never passes through buffers nobody clears. Returns the number of bytes read.
Result<std::size_t> read_secret(const std::filesystem::path& path, Secret<33>& into) {
    // Not blocking, so that a FIFO there cannot hang the start; it is refused below.
    Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (f.fd < 0 && errno == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return refused(path, files::link_refused);
    if (f.fd < 0) return Error::from_errno(errno);
    if (::fstat(f.fd, &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return refused(path, files::not_regular);
    std::size_t got = 0;
    while (got < into.size()) {
        ssize_t n = ::read(f.fd, into.data() + got, into.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<std::string> host_name() {
    // Room for the longest name Linux allows and its terminator: gethostname fails with "File name
    // too long" when the name does not fit with it.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf) != 0) return Error::from_errno(errno);
    return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace

Result<Identity> Identity::load(const std::filesystem::path& settings_dir) {
    ensure_sodium();
    const std::filesystem::path path = settings_dir / "identity";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (auto created = create_identity(path); !created) return created.error();
    } else if (S_ISLNK(st.st_mode)) {
        return refused(path, files::link_refused);
    }
    Secret<33> raw;
    auto got = read_secret(path, raw);
    if (!got) return got.error();
    Identity id;
    if (*got != id.secret.size()) return Error("Cannot read this computer\u2019s identity");
    std::copy_n(raw.data(), id.secret.size(), id.secret.data());

    auto host = host_name();
    if (!host) return host.error();
    id.announcement = make_announcement(nearby::public_key(id.secret), computer_name(*host));
    return id;
}

PublicKey Identity::public_key() const {
    PublicKey key{};
    if (announcement.size() >= announcement_header_size)
        std::copy_n(announcement.begin() + static_cast<std::ptrdiff_t>(nearby_answer.size()), key.size(), key.begin());
    return key;
}

std::string computer_name(std::string_view host_name) {
    std::string name = text::decode_lossy(host_name);
    constexpr std::string_view suffix = ".local";
    while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    return name;
}

std::vector<std::uint8_t> make_announcement(const PublicKey& key, std::string_view name) {
    std::string_view cut = text::first_chars(name, name_max_chars);
    if (cut.size() > name_max_bytes) {
        // Back to the start of the character that does not fit whole.
        std::size_t end = name_max_bytes;
        while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
        cut = cut.substr(0, end);
    }
    std::vector<std::uint8_t> out(announcement_header_size + cut.size());
    std::memcpy(out.data(), nearby_answer.data(), nearby_answer.size());
    std::memcpy(out.data() + nearby_answer.size(), key.data(), key.size());
    if (!cut.empty()) std::memcpy(out.data() + announcement_header_size, cut.data(), cut.size());
    return out;
}

}  // namespace quillotone::net::nearby
