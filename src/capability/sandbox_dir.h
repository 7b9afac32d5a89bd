#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd { -1 };
};

// Failures of the sandboxed operations are plain errno values: each caller words them for its own
// user (a missing file is "目标不存在" to one capability and merely "not resumable" to another).
template<typename T> using SysResult = std::expected<T, int>;

// The text that stands for a sandbox failure in messages: the system's own, except for the
// sandbox's EXDEV, whose system text ("Invalid cross-device link") would mislead.
std::string sandbox_error_text(int error);

// Whether `name` is of the form `replace_file` gives its temporary files (".nimbrel-" + 16
// lower-case hex digits + ".tmp"): never an app's own file, so never shown to it.
bool is_replace_temp_name(std::string_view name);

namespace sandbox_detail {
// The walk for kernels without openat2, exposed so that tests can run it on any kernel.
SysResult<UniqueFd> open_by_components(int base, std::string_view rel, int flags, mode_t mode);
}

// An open handle on a granted directory. Every operation takes a relative path that has already
// passed the relative-path rule and is resolved below this directory only: an absolute path, a
// ".." or a symbolic link that points outside fails with EXDEV instead of reaching out. The
// kernel's openat2(RESOLVE_BENEATH) does the walking; where it is missing, the walk is done
// component by component and refuses every link on the way (ENOTDIR for a directory on the way,
// ELOOP for the last component), even one that stays inside.
class SandboxDir {
public:
    explicit SandboxDir(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }

    int fd() const { return m_fd.get(); }

    // Opens `rel` below this directory with open(2) `flags` (O_CLOEXEC is always added); an empty
    // `rel` reopens this directory itself.
    SysResult<UniqueFd> open(std::string_view rel, int flags, mode_t mode = 0) const;

    // Opens the directory `rel` below this one as a handle of its own.
    SysResult<SandboxDir> open_dir(std::string_view rel) const;

    // Metadata of the entry `rel`; a link in the last component is described, not followed.
    SysResult<struct stat> lstat(std::string_view rel) const;

    // Metadata of what `rel` names, following links that stay below this directory (a link that
    // leads out fails with EXDEV).
    SysResult<struct stat> stat(std::string_view rel) const;

    // Removes the non-directory entry `rel` (a link is removed as a link).
    SysResult<void> unlink_file(std::string_view rel) const;

    // Cuts the regular file `rel` (a link is not followed) to `length` bytes.
    SysResult<void> truncate_file(std::string_view rel, off_t length) const;

    // Removes the empty directory `rel`.
    SysResult<void> remove_dir(std::string_view rel) const;

    // Removes `rel` with everything below it. Links are removed as links, never followed, so
    // nothing outside the tree is touched.
    SysResult<void> remove_tree(std::string_view rel) const;

    // Creates the directory `rel` and every missing parent with `mode` (less the umask); an
    // existing directory is success and keeps its mode.
    SysResult<void> make_dirs(std::string_view rel, mode_t mode = 0777) const;

    // The names in the directory `rel` ("." and ".." left out), in the order the system gives.
    SysResult<std::vector<std::string>> list(std::string_view rel) const;

    // Replaces the file `rel` with `bytes`: written to a fresh temporary file in the same
    // directory and renamed over the target, so a failed write leaves the old file as it was and
    // no temporary file behind. The read and write bits of a file that was there are kept; execute,
    // set-id and sticky bits are not. Temporary files an earlier run left in that directory go
    // first (as `remove_stale_temp_files` does).
    SysResult<void> replace_file(std::string_view rel, std::string_view bytes) const;

    // Removes from the directory `rel` the temporary files of `replace_file` that an earlier run
    // left behind (a crash mid-write): those last changed before this process started. One of
    // this run is never touched, as it may belong to a write in progress. Failures are ignored.
    void remove_stale_temp_files(std::string_view rel) const;

    struct Parent {
        UniqueFd fd;
        std::string leaf;
    };
    // The directory that holds the last component of `rel`, opened beneath this one.
    SysResult<Parent> open_parent(std::string_view rel) const;

private:
    UniqueFd m_fd;
};

}
