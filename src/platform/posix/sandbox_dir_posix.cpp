/*
 * Provides file operations confined to one directory, which m_dir holds open. Opening a file or
 * directory resolves its whole path through open_beneath or the component walk, while removing,
 * replacing or inspecting an entry goes through open_parent and then acts on the last name
 * relative to that descriptor. Failures come back as errno values. replace_file writes a temporary
 * file and renames it into place, and the sweep clears temporary files left by earlier runs.
 */
#include "capability/sandbox_dir.h"
#include "platform/posix/file_info.h"
#include "platform/posix/sandbox_walk.h"
#include "util/hash.h"
#include "util/random.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace nimbrel {

namespace {

// The descriptor is only borrowed: the File still owns it and must outlive its use.
int fd_of(os::File const& file)
{
    return static_cast<int>(file.native());
}

// When this process started (taken as the program loads, before any write of this run): a
// temporary file last changed earlier cannot be one this run is writing.
timespec const run_started = [] {
    // The wall clock, because the file times it is compared with are wall-clock times too.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}();

// Strictly earlier: with a start of 100 s and 500 ns, a time of 100 s and 499 ns counts as before
// the run, while an equal time does not.
bool before_run(timespec const& time)
{
    return time.tv_sec < run_started.tv_sec
        || (time.tv_sec == run_started.tv_sec && time.tv_nsec < run_started.tv_nsec);
}

// Looks at every write and listing: a directory read costs little beside the write's flush, and no
// memory of swept directories can mistake a new directory for an old one.
void sweep_stale_temp_files(int dir_fd)
{
    // Reopening "." gives the listing its own descriptor and read position; closedir then closes
    // that one and leaves the caller's dir_fd usable.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    // Names are collected first and removed after closedir, since changing a directory while
    // reading it makes it uncertain which entries readdir still returns.
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        struct stat file { };
        // All tests must hold before a file is removed: a temporary name, a regular file rather
        // than a link or directory, and a last change before this run.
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

// Splits at "/" and drops empty and "." parts, so "a//./b/" gives "a" and "b". A leading slash
// vanishes as well, which makes "/a" the same as "a" here, while ".." is kept for the callers to
// judge.
std::vector<std::string> split_components(std::string_view rel)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes rel.size() so that an end just past a trailing slash is still handled;
    // start then becomes size + 1 and the loop ends.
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

// Opens `rel` below `base` with openat2(RESOLVE_BENEATH), or the component walk where the kernel
// has no openat2. O_CLOEXEC is always added; an empty `rel` reopens `base` itself.
SysResult<os::File> open_beneath(int base, std::string_view rel, int flags, mode_t mode = 0)
{
    // Refused up front so that both ways of opening give the same error for an absolute path.
    if (!rel.empty() && rel.front() == '/') {
        return std::unexpected(EXDEV);
    }
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode when nothing is to be created, and open_file passes 0644
    // whatever its flags are.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // Links and ".." may be used on the way as long as resolution stays below base; leaving it
    // fails with EXDEV. Magic links, as found under /proc, are refused because they jump to their
    // target without a path walk.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
        return os::File(fd);
    }
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know the call yet.
    if (errno == ENOSYS || errno == EPERM) {
        return sandbox_detail::open_by_components(base, rel, flags, mode);
    }
    return std::unexpected(errno);
}

// Holding the directory open ties later calls to that very directory, even if its path is renamed
// or replaced in the meantime.
struct Parent {
    os::File fd;
    std::string leaf;
};

// The directory that holds the last component of `rel`, opened beneath `base`.
SysResult<Parent> open_parent(int base, std::string_view rel)
{
    // For "a/b/c" the parent is "a/b" and the leaf "c"; for "c" the parent is empty, which reopens
    // base. An empty path has no leaf and gives EINVAL.
    auto parts = split_components(rel);
    if (parts.empty()) {
        return std::unexpected(EINVAL);
    }
    // As a leaf, ".." would name a directory outside the opened parent, and the later *at calls
    // would not check that. A ".." further up is left to open_beneath.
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
    auto fd = open_beneath(base, parent, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return Parent { std::move(*fd), parts.back() };
}

// A single name in this directory, as the entry operations (rename, link) take it.
bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}

namespace sandbox_detail {

// No component may be a link and none may be "..".
SysResult<os::File> open_by_components(int base, std::string_view rel, int flags, mode_t mode)
{
    if (!rel.empty() && rel.front() == '/') {
        return std::unexpected(EXDEV);
    }
    auto parts = split_components(rel);
    // Nothing is left to walk, as with "" or ".", so base itself is reopened with the caller's
    // flags.
    if (parts.empty()) {
        int fd = ::openat(base, ".", flags | O_CLOEXEC, mode);
        if (fd < 0) {
            return std::unexpected(errno);
        }
        return os::File(fd);
    }
    os::File current;
    // Borrowed from base at first, then from current. The next component is opened relative to it
    // before current is replaced, so it is still open when used.
    int at = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            return std::unexpected(EXDEV);
        }
        bool last = i + 1 == parts.size();
        // Only the last component gets the caller's flags and mode; those before it must be
        // directories. O_NOFOLLOW on each single-name open is what refuses links along the whole
        // path.
        int part_flags = last ? (flags | O_NOFOLLOW) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        int fd = ::openat(at, parts[i].c_str(), part_flags | O_CLOEXEC, last ? mode : 0);
        if (fd < 0) {
            return std::unexpected(errno);
        }
        current = os::File(fd);
        at = fd;
    }
    return current;
}

}

// Follows an ordinary path with no confinement, since this directory becomes the boundary for the
// later calls. FollowLast::no refuses a link only as the last component; links before it are still
// followed.
SysResult<SandboxDir> SandboxDir::open_path(std::filesystem::path const& path, FollowLast follow)
{
    int flags = O_DIRECTORY | O_RDONLY | O_CLOEXEC | (follow == FollowLast::no ? O_NOFOLLOW : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return SandboxDir(os::File(fd));
}

// The mode 0644 matters only when the flags create the file, and the umask may reduce it further.
SysResult<os::File> SandboxDir::open_file(std::string_view rel, os::FileOpen how) const
{
    return open_beneath(fd_of(m_dir), rel, os::open_flags(how), 0644);
}

SysResult<SandboxDir> SandboxDir::open_dir(std::string_view rel) const
{
    auto fd = open_beneath(fd_of(m_dir), rel, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return SandboxDir(std::move(*fd));
}

// Uses the walk even where openat2 exists: openat2 would accept a link that stays below the
// directory, while this call must refuse every link.
SysResult<SandboxDir> SandboxDir::open_dir_unlinked(std::string_view rel) const
{
    auto fd = sandbox_detail::open_by_components(fd_of(m_dir), rel, O_RDONLY | O_DIRECTORY, 0);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return SandboxDir(std::move(*fd));
}

// Creates what is missing one component at a time and keeps the newest directory open as the base
// for the next. Directories made before a failure stay in place.
SysResult<SandboxDir> SandboxDir::open_dir_creating(std::string_view rel) const
{
    int first = ::dup(fd_of(m_dir));
    if (first < 0) {
        return std::unexpected(errno);
    }
    os::File current(first);
    for (auto const& part : split_components(rel)) {
        if (part == "..") {
            return std::unexpected(EXDEV);
        }
        // EEXIST is accepted whatever holds the name; the open that follows fails if it is a file
        // or a link.
        if (::mkdirat(fd_of(current), part.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(errno);
        }
        int next = ::openat(fd_of(current), part.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
        if (next < 0) {
            return std::unexpected(errno);
        }
        current = os::File(next);
    }
    return SandboxDir(std::move(current));
}

SysResult<os::FileInfo> SandboxDir::lstat(std::string_view rel) const
{
    struct stat st { };
    // The directory itself has no leaf for open_parent to return, so it is examined through its
    // own descriptor.
    if (split_components(rel).empty()) {
        if (::fstat(fd_of(m_dir), &st) != 0) {
            return std::unexpected(errno);
        }
        return os::file_info_of(st);
    }
    auto parent = open_parent(fd_of(m_dir), rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    if (::fstatat(fd_of(parent->fd), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return os::file_info_of(st);
}

SysResult<os::FileInfo> SandboxDir::stat(std::string_view rel) const
{
    // O_PATH needs no read permission on the file and does not really open it, so a FIFO cannot
    // block here; fstat works on such a descriptor.
    auto fd = open_beneath(fd_of(m_dir), rel, O_PATH);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    struct stat st { };
    if (::fstat(fd_of(*fd), &st) != 0) {
        return std::unexpected(errno);
    }
    return os::file_info_of(st);
}

SysResult<void> SandboxDir::unlink_file(std::string_view rel) const
{
    auto parent = open_parent(fd_of(m_dir), rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    // With flags 0 a directory is refused, and a link is removed itself rather than its target.
    if (::unlinkat(fd_of(parent->fd), parent->leaf.c_str(), 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

SysResult<void> SandboxDir::truncate_file(std::string_view rel, std::uint64_t length) const
{
    // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK makes opening a FIFO without a
    // reader fail at once instead of waiting for one.
    auto file = open_beneath(fd_of(m_dir), rel, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) {
        return std::unexpected(file.error());
    }
    return os::resize(*file, length);
}

SysResult<void> SandboxDir::remove_dir(std::string_view rel) const
{
    auto parent = open_parent(fd_of(m_dir), rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    // AT_REMOVEDIR takes only an empty directory; remove_tree is the call for one with contents.
    if (::unlinkat(fd_of(parent->fd), parent->leaf.c_str(), AT_REMOVEDIR) != 0) {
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
        // Saved before close, which may overwrite errno.
        int error = errno;
        ::close(fd);
        return error;
    }
    int failure = 0;
    // The full list is taken before anything is removed, so the deletions cannot disturb the
    // reading. The stream stays open because its descriptor anchors the calls below.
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
            // The first error is kept and the loop goes on: if the second of three entries fails
            // with EACCES, the third is still removed and EACCES is returned.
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
    // With an entry left behind, removing the directory could only fail with ENOTEMPTY and hide
    // the real cause.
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
    auto parent = open_parent(fd_of(m_dir), rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    int at = fd_of(parent->fd);
    struct stat st { };
    if (::fstatat(at, parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    // A file or link named by rel is removed directly; only a real directory is descended into.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(at, parent->leaf.c_str(), 0) != 0) {
            return std::unexpected(errno);
        }
        return {};
    }
    if (int error = remove_tree_at(at, parent->leaf.c_str()); error != 0) {
        return std::unexpected(error);
    }
    return {};
}

// Each round reopens the prefix from m_dir: for "a/b" it opens the base and makes "a", then opens
// "a" and makes "b". Unlike open_dir_creating, this accepts existing links that openat2 resolves
// below the directory.
SysResult<void> SandboxDir::make_dirs(std::string_view rel, std::uint32_t permissions) const
{
    auto parts = split_components(rel);
    std::string prefix;
    for (auto const& part : parts) {
        if (part == "..") {
            return std::unexpected(EXDEV);
        }
        auto parent = open_beneath(fd_of(m_dir), prefix, O_RDONLY | O_DIRECTORY);
        if (!parent) {
            return std::unexpected(parent.error());
        }
        if (::mkdirat(fd_of(*parent), part.c_str(), static_cast<mode_t>(permissions)) != 0 && errno != EEXIST) {
            return std::unexpected(errno);
        }
        prefix += prefix.empty() ? part : "/" + part;
    }
    // The whole chain must now be a directory below this one (an existing file or a link that
    // leads out fails here).
    auto last = open_beneath(fd_of(m_dir), prefix, O_RDONLY | O_DIRECTORY);
    if (!last) {
        return std::unexpected(last.error());
    }
    return {};
}

SysResult<std::vector<std::string>> SandboxDir::list(std::string_view rel) const
{
    auto fd = open_beneath(fd_of(m_dir), rel, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    DIR* dir = ::fdopendir(fd_of(*fd));
    if (dir == nullptr) {
        return std::unexpected(errno);
    }
    // The stream now owns the descriptor and closedir will close it, so the File must give it up.
    // This comes after the null check so that a failed fdopendir leaves the File to close it.
    fd->release();
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
        // readdir returns null both at the end and on error, and only errno tells them apart; it
        // is cleared again because emplace_back may have changed it.
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) {
        return std::unexpected(error);
    }
    return names;
}

void SandboxDir::remove_stale_temp_files(std::string_view rel) const
{
    // Best effort: a directory that cannot be opened is left alone and nothing is reported.
    if (auto dir = open_beneath(fd_of(m_dir), rel, O_RDONLY | O_DIRECTORY)) {
        sweep_stale_temp_files(fd_of(*dir));
    }
}

// The temporary file sits in the target's own directory, because a rename cannot cross file
// systems. Mode, content, sync and close all come before the rename, so the name never points at
// content still being written.
SysResult<void> SandboxDir::replace_file(std::string_view rel, std::string_view bytes) const
{
    auto parent = open_parent(fd_of(m_dir), rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    int at = fd_of(parent->fd);
    char const* leaf = parent->leaf.c_str();
    sweep_stale_temp_files(at);

    struct stat existing { };
    // A link is not followed, so the rename replaces the link itself and leaves its target
    // untouched.
    bool had_file = ::fstatat(at, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (had_file && S_ISDIR(existing.st_mode)) {
        return std::unexpected(EISDIR);
    }

    unsigned char random[8];
    fill_random(random, sizeof random);
    // The prefix and suffix must stay ones that is_replace_temp_name accepts, or the sweep would
    // not find leftovers.
    std::string temp = ".nimbrel-" + hex_lower(random, sizeof random) + ".tmp";
    // O_EXCL makes a name collision fail instead of reusing a file. For a new file the umask
    // reduces 0666; when a regular file is replaced, fchmod sets the mode afterwards, so 0755
    // becomes 0644.
    int fd = ::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    os::File file(fd);
    // Every failure once the temporary file exists goes through here, so it gets removed. The
    // error is passed by value, so the cleanup calls cannot change it.
    auto fail = [&](int error) -> SysResult<void> {
        file = os::File();
        ::unlinkat(at, temp.c_str(), 0);
        return std::unexpected(error);
    };
    // The new content keeps who may read and write it, never the right to run it: bytes a page
    // wrote must not become a program because the file they replace was one.
    if (had_file && S_ISREG(existing.st_mode) && ::fchmod(fd, existing.st_mode & 0666) != 0) {
        return fail(errno);
    }
    if (auto written = os::write_all(file, bytes); !written) {
        return fail(written.error());
    }
    if (auto synced = os::sync(file); !synced) {
        return fail(synced.error());
    }
    // Closed explicitly because close can still report a write error, and after the rename the old
    // content would already be gone.
    if (int error = file.close(); error != 0) {
        return fail(error);
    }
    // The swap is atomic: whoever opens the name gets the complete old file or the complete new
    // one.
    if (::renameat(at, temp.c_str(), at, leaf) != 0) {
        return fail(errno);
    }
    return {};
}

SysResult<void> SandboxDir::rename(std::string_view from, std::string_view to) const
{
    // renameat does not confine paths as open_beneath does, so anything but a single name in this
    // directory is refused.
    if (!is_plain_name(from) || !is_plain_name(to)) {
        return std::unexpected(EINVAL);
    }
    int at = fd_of(m_dir);
    // The views need not end in a zero byte, hence the std::string copies. An existing file at the
    // new name is replaced.
    if (::renameat(at, std::string(from).c_str(), at, std::string(to).c_str()) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

SysResult<void> SandboxDir::rename_no_replace(std::string_view from, std::string_view to) const
{
    if (!is_plain_name(from) || !is_plain_name(to)) {
        return std::unexpected(EINVAL);
    }
    int at = fd_of(m_dir);
    // The kernel checks and renames in one step, giving EEXIST if the new name is taken; a
    // separate check beforehand would leave a gap for another process.
    if (::renameat2(at, std::string(from).c_str(), at, std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

SysResult<void> SandboxDir::link(std::string_view from, std::string_view to) const
{
    if (!is_plain_name(from) || !is_plain_name(to)) {
        return std::unexpected(EINVAL);
    }
    int at = fd_of(m_dir);
    // With flags 0 a link given as from is linked itself, not its target. An existing name at to
    // gives EEXIST and is never replaced.
    if (::linkat(at, std::string(from).c_str(), at, std::string(to).c_str(), 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

}
