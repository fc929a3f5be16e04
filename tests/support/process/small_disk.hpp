// A real full disk for tests: a tmpfs of a few pages at a fresh directory, mounted in a mount
// namespace of this process's own (children inherit it; the machine's mounts never see it). Root
// only: elsewhere `skip_reason` says why and the test skips. Call it before the test starts threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace quillotone::testing {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t pages);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when mounted.
    const std::string& skip_reason() const { return skip_reason_; }
    const std::filesystem::path& path() const { return path_; }
    // Fills the disk with one file of its own, leaving exactly `pages` pages free (every file that
    // holds a byte takes at least one).
    void fill(std::size_t pages_left);

private:
    std::filesystem::path path_;
    std::string skip_reason_;
    bool mounted_ = false;
};

inline constexpr std::size_t page_size = 4096;

}  // namespace quillotone::testing
