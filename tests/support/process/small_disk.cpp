#include "small_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quillotone::testing {

SmallDisk::SmallDisk(std::size_t pages) {
    if (::geteuid() != 0) {
        skip_reason_ = "mounting a small disk needs root";
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        skip_reason_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return;
    }
    // Nothing mounted from here on reaches the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        skip_reason_ = std::string("making / private: ") + std::strerror(errno);
        return;
    }
    char pattern[] = "/tmp/quillotone-small-disk-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    const std::string options = "size=" + std::to_string(pages * page_size) + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        skip_reason_ = std::string("mounting tmpfs: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
}

void SmallDisk::fill(std::size_t pages_left) {
    const std::string filler = (path_ / "filler").string();
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("filler");
    const std::vector<char> page(page_size, 'f');
    off_t size = 0;
    for (;;) {
        const ssize_t n = ::write(fd, page.data(), page.size());
        if (n <= 0) break;
        size += n;
    }
    const off_t kept = size - static_cast<off_t>(pages_left * page_size);
    const bool ok = kept >= 0 && ::ftruncate(fd, kept) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("not enough room to leave free");
}

}  // namespace quillotone::testing
