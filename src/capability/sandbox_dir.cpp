/*
 * Works on files below one directory held open as a descriptor, and reports failures as errno
 * values. Reads and directory opens go through `open`, which has the kernel keep the walk beneath
 * that directory or else walks component by component. Removing and replacing take the parent from
 * `open_parent` and use the bare leaf on that descriptor, so a link in the last place is not
 * followed. Whole-file writes fill a temporary neighbour and rename it into place; leftovers of
 * earlier runs are swept by name and age.
 */
#include "capability/sandbox_dir.h"

#include "util/hash.h"
#include "util/random.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace nimbrel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

namespace {

// When this process started (taken as the program loads, before any write of this run): a
// temporary file last changed earlier cannot be one this run is writing.
timespec const run_started = [] {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}();

bool before_run(timespec const& time)
{
    return time.tv_sec < run_started.tv_sec
        || (time.tv_sec == run_started.tv_sec && time.tv_nsec < run_started.tv_nsec);
}

// Looks at every write and listing: a directory read costs little beside the write's flush, and no
// memory of swept directories can mistake a new directory for an old one.
void sweep_stale_temp_files(int dir_fd)
{
    // Reopens the directory because `closedir` closes the descriptor given to `fdopendir`, while
    // the caller goes on using `dir_fd`; the new one also has a read position of its own.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        struct stat file { };
        if (is_replace_temp_name(entry->d_name) && ::fstatat(dir_fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(file.st_mode) && before_run(file.st_mtim)) {
            stale.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    for (auto const& name : stale) {
        ::unlinkat(dir_fd, name.c_str(), 0);
    }
}

// Cuts at each slash and drops empty and "." parts: "/a//./b/" gives "a" and "b". A ".." is kept,
// so callers have to refuse it themselves or leave it to the kernel's check.
std::vector<std::string> split_components(std::string_view rel)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        auto end = rel.find('/', start);
        if (end == std::string_view::npos) {
            end = rel.size();
        }
        auto part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

}

namespace sandbox_detail {

// No component may be a link and none may be "..".
SysResult<UniqueFd> open_by_components(int base, std::string_view rel, int flags, mode_t mode)
{
    if (!rel.empty() && rel.front() == '/') {
        return std::unexpected(EXDEV);
    }
    auto parts = split_components(rel);
    if (parts.empty()) {
        int fd = ::openat(base, ".", flags | O_CLOEXEC, mode);
        if (fd < 0) {
            return std::unexpected(errno);
        }
        return UniqueFd(fd);
    }
    UniqueFd current;
    int at = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            return std::unexpected(EXDEV);
        }
        bool last = i + 1 == parts.size();
        // For "a/b/c" the caller's flags apply to "c" alone; "a" and "b" must be real directories.
        // O_NOFOLLOW covers just the last component of one `openat`, hence one call for each part.
        int part_flags = last ? (flags | O_NOFOLLOW) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        int fd = ::openat(at, parts[i].c_str(), part_flags | O_CLOEXEC, last ? mode : 0);
        if (fd < 0) {
            return std::unexpected(errno);
        }
        current = UniqueFd(fd);
        at = current.get();
    }
    return current;
}

}

SysResult<UniqueFd> SandboxDir::open(std::string_view rel, int flags, mode_t mode) const
{
    if (!rel.empty() && rel.front() == '/') {
        return std::unexpected(EXDEV);
    }
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // Links and ".." are followed as long as the walk stays below this directory: "a/../b" may
    // pass, "../b" fails with EXDEV. Magic links, as under /proc, are refused since they jump
    // without walking a path.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, m_fd.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) {
        return UniqueFd(static_cast<int>(fd));
    }
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know the call yet.
    if (errno == ENOSYS || errno == EPERM) {
        // Stricter than the kernel's walk: a link on the way fails here even when its target lies
        // inside.
        return sandbox_detail::open_by_components(m_fd.get(), rel, flags, mode);
    }
    return std::unexpected(errno);
}

SysResult<SandboxDir::Parent> SandboxDir::open_parent(std::string_view rel) const
{
    auto parts = split_components(rel);
    if (parts.empty()) {
        return std::unexpected(EINVAL);
    }
    // The leaf goes to calls such as `unlinkat` without the kernel's containment check, so a ".."
    // here would name something above the parent.
    if (parts.back() == "..") {
        return std::unexpected(EXDEV);
    }
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!parent.empty()) {
            parent += '/';
        }
        parent += parts[i];
    }
    // For "a/b/c" this opens "a/b" and leaves "c" as the leaf; for "c" it opens the directory
    // itself.
    auto fd = open(parent, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return Parent { std::move(*fd), parts.back() };
}

SysResult<struct stat> SandboxDir::lstat(std::string_view rel) const
{
    struct stat st { };
    if (split_components(rel).empty()) {
        if (::fstat(m_fd.get(), &st) != 0) {
            return std::unexpected(errno);
        }
        return st;
    }
    auto parent = open_parent(rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    if (::fstatat(parent->fd.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

SysResult<void> SandboxDir::unlink_file(std::string_view rel) const
{
    auto parent = open_parent(rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    if (::unlinkat(parent->fd.get(), parent->leaf.c_str(), 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

SysResult<void> SandboxDir::truncate_file(std::string_view rel, off_t length) const
{
    // O_NONBLOCK makes a FIFO without a reader fail at once instead of blocking the thread.
    auto file = open(rel, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (::ftruncate(file->get(), length) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

std::string sandbox_error_text(int error)
{
    // Both the checks here and RESOLVE_BENEATH report a path that leads out as EXDEV, whose system
    // text speaks of a cross-device link.
    if (error == EXDEV) {
        return "路径越出授权目录";
    }
    return std::strerror(error);
}

SysResult<SandboxDir> SandboxDir::open_dir(std::string_view rel) const
{
    auto fd = open(rel, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return SandboxDir(std::move(*fd));
}

SysResult<struct stat> SandboxDir::stat(std::string_view rel) const
{
    // O_PATH only locates the file, so it needs no read permission on it and does not wait on a
    // FIFO.
    auto fd = open(rel, O_PATH);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    struct stat st { };
    if (::fstat(fd->get(), &st) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

SysResult<void> SandboxDir::remove_dir(std::string_view rel) const
{
    auto parent = open_parent(rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    if (::unlinkat(parent->fd.get(), parent->leaf.c_str(), AT_REMOVEDIR) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

namespace {

// Empties and removes the directory `name` in `parent`. Every entry is looked at without
// following links and every directory is opened with O_NOFOLLOW, so a link swapped in for a
// directory half way is refused rather than followed.
int remove_tree_at(int parent, char const* name)
{
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int error = errno;
        ::close(fd);
        return error;
    }
    // The first error is kept while the other entries are still tried, so one stubborn file does
    // not save its neighbours: EACCES followed by EBUSY reports EACCES.
    int failure = 0;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") {
            names.emplace_back(entry_name);
        }
    }
    for (auto const& entry : names) {
        struct stat st { };
        if (::fstatat(::dirfd(dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = failure != 0 ? failure : errno;
            continue;
        }
        int error = 0;
        if (S_ISDIR(st.st_mode)) {
            error = remove_tree_at(::dirfd(dir), entry.c_str());
        } else if (::unlinkat(::dirfd(dir), entry.c_str(), 0) != 0) {
            error = errno;
        }
        failure = failure != 0 ? failure : error;
    }
    ::closedir(dir);
    // Ends here with the first cause, which a failing removal of the non-empty directory would
    // otherwise hide as ENOTEMPTY.
    if (failure != 0) {
        return failure;
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        return errno;
    }
    return 0;
}

}

SysResult<void> SandboxDir::remove_tree(std::string_view rel) const
{
    auto parent = open_parent(rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    struct stat st { };
    if (::fstatat(parent->fd.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent->fd.get(), parent->leaf.c_str(), 0) != 0) {
            return std::unexpected(errno);
        }
        return {};
    }
    if (int error = remove_tree_at(parent->fd.get(), parent->leaf.c_str()); error != 0) {
        return std::unexpected(error);
    }
    return {};
}

SysResult<void> SandboxDir::make_dirs(std::string_view rel, mode_t mode) const
{
    auto parts = split_components(rel);
    std::string prefix;
    // Each level is opened again from this directory by its whole prefix: "a/b" makes "a" in ".",
    // then opens "a" and makes "b" in it. Levels made before a failure stay.
    for (auto const& part : parts) {
        if (part == "..") {
            return std::unexpected(EXDEV);
        }
        auto parent = open(prefix, O_RDONLY | O_DIRECTORY);
        if (!parent) {
            return std::unexpected(parent.error());
        }
        if (::mkdirat(parent->get(), part.c_str(), mode) != 0 && errno != EEXIST) {
            return std::unexpected(errno);
        }
        prefix += prefix.empty() ? part : "/" + part;
    }
    // The whole chain must now be a directory below this one (an existing file or a link that
    // leads out fails here).
    auto last = open(prefix, O_RDONLY | O_DIRECTORY);
    if (!last) {
        return std::unexpected(last.error());
    }
    return {};
}

SysResult<std::vector<std::string>> SandboxDir::list(std::string_view rel) const
{
    auto fd = open(rel, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) {
        return std::unexpected(errno);
    }
    // From here `closedir` closes the descriptor; keeping it in `fd` as well would close it twice.
    fd->release();
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
        // `readdir` returns null at the end and on failure alike, and only a changed errno tells
        // them apart, so it is cleared before each call.
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) {
        return std::unexpected(error);
    }
    return names;
}

bool is_replace_temp_name(std::string_view name)
{
    constexpr std::string_view prefix = ".nimbrel-";
    constexpr std::string_view suffix = ".tmp";
    // The length must be 9 + 16 + 4 = 29, the 16 being the lower-case hex digits of the 8 random
    // bytes in `replace_file`; change both together or leftovers are no longer found.
    if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    return std::ranges::all_of(
        name.substr(prefix.size(), 16), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void SandboxDir::remove_stale_temp_files(std::string_view rel) const
{
    if (auto dir = open(rel, O_RDONLY | O_DIRECTORY)) {
        sweep_stale_temp_files(dir->get());
    }
}

SysResult<void> SandboxDir::replace_file(std::string_view rel, std::string_view bytes) const
{
    auto parent = open_parent(rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    int at = parent->fd.get();
    char const* leaf = parent->leaf.c_str();
    sweep_stale_temp_files(at);

    struct stat existing { };
    // A link here is seen as the link, so the rename below replaces it and leaves its target
    // alone. Mode bits are taken from a regular file only: 0755 becomes 0644.
    bool had_file = ::fstatat(at, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (had_file && S_ISDIR(existing.st_mode)) {
        return std::unexpected(EISDIR);
    }

    unsigned char random[8];
    fill_random(random, sizeof random);
    std::string temp = ".nimbrel-" + hex_lower(random, sizeof random) + ".tmp";
    // Made beside the target, because a rename works only within one file system. O_EXCL makes a
    // name already taken fail with EEXIST instead of being overwritten.
    int fd = ::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    UniqueFd file(fd);
    auto fail = [&](int error) -> SysResult<void> {
        // The file is closed and its temporary name removed, leaving the target as it was; `error`
        // was copied in, so these calls cannot change it.
        file = UniqueFd();
        ::unlinkat(at, temp.c_str(), 0);
        return std::unexpected(error);
    };
    // The new content keeps who may read and write it, never the right to run it: bytes a page
    // wrote must not become a program because the file they replace was one.
    if (had_file && S_ISREG(existing.st_mode) && ::fchmod(file.get(), existing.st_mode & 0666) != 0) {
        return fail(errno);
    }
    std::size_t done = 0;
    // `write` may take less than asked: of 10 bytes with 6 taken, the next call offers the last 4
    // from offset 6. Empty content skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        ssize_t written = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        done += static_cast<std::size_t>(written);
    }
    // Flushed before the rename, so that a crash cannot leave the target's name on content that
    // never reached the disk.
    if (::fsync(file.get()) != 0) {
        return fail(errno);
    }
    // `release` comes first so that `fail` and the destructor do not close the number again;
    // `close` itself can report a late write error.
    if (::close(file.release()) != 0) {
        return fail(errno);
    }
    // Swaps the name in one step: a reader finds the old file or the whole new one.
    if (::renameat(at, temp.c_str(), at, leaf) != 0) {
        return fail(errno);
    }
    return {};
}

}
