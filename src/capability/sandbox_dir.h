#pragma once

#include "os/file.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

// Failures of the sandboxed operations are plain errno values: each caller words them for its own
// user (a missing file is "目标不存在" to one capability and merely "not resumable" to another).
template<typename T> using SysResult = os::SysResult<T>;

// The text that stands for a sandbox failure in messages: the system's own, except for the
// sandbox's EXDEV, whose system text ("Invalid cross-device link") would mislead.
std::string sandbox_error_text(int error);

// Whether `name` is of the form `replace_file` gives its temporary files (".nimbrel-" + 16
// lower-case hex digits + ".tmp"): never an app's own file, so never shown to it.
bool is_replace_temp_name(std::string_view name);

enum class FollowLast { yes, no };

// An open handle on a granted directory. Every operation takes a relative path that has already
// passed the relative-path rule and is resolved below this directory only: an absolute path, a
// ".." or a symbolic link that points outside fails with EXDEV instead of reaching out. The
// POSIX implementation (src/platform/posix/sandbox_dir_posix.cpp) lets the kernel's
// openat2(RESOLVE_BENEATH) do the walking; where that is missing, the walk is done component by
// component and refuses every link on the way (ENOTDIR for a directory on the way, ELOOP for the
// last component), even one that stays inside.
class SandboxDir {
public:
    explicit SandboxDir(os::File directory)
        : m_dir(std::move(directory))
    {
    }

    // Opens the directory at `path` (its parents may be links); with FollowLast::no a link in
    // its place is refused with ELOOP or ENOTDIR.
    static SysResult<SandboxDir> open_path(std::filesystem::path const& path, FollowLast);

    os::File const& handle() const { return m_dir; }

    // Opens the file `rel` below this directory.
    SysResult<os::File> open_file(std::string_view rel, os::FileOpen) const;

    // Opens the directory `rel` below this one as a handle of its own; an empty `rel` reopens
    // this one.
    SysResult<SandboxDir> open_dir(std::string_view rel) const;

    // The same with no link at any component, not even one that stays inside (the walk used where
    // openat2 is missing).
    SysResult<SandboxDir> open_dir_unlinked(std::string_view rel) const;

    // Opens the directory `rel`, creating each missing component (read, write and search for
    // everyone, less the umask); no link is followed on the way, not even one that stays inside.
    SysResult<SandboxDir> open_dir_creating(std::string_view rel) const;

    // Metadata of the entry `rel`; a link in the last component is described, not followed.
    SysResult<os::FileInfo> lstat(std::string_view rel) const;

    // Metadata of what `rel` names, following links that stay below this directory (a link that
    // leads out fails with EXDEV).
    SysResult<os::FileInfo> stat(std::string_view rel) const;

    // Removes the non-directory entry `rel` (a link is removed as a link).
    SysResult<void> unlink_file(std::string_view rel) const;

    // Cuts the regular file `rel` (a link is not followed) to `length` bytes.
    SysResult<void> truncate_file(std::string_view rel, std::uint64_t length) const;

    // Removes the empty directory `rel`.
    SysResult<void> remove_dir(std::string_view rel) const;

    // Removes `rel` with everything below it. Links are removed as links, never followed, so
    // nothing outside the tree is touched.
    SysResult<void> remove_tree(std::string_view rel) const;

    // Creates the directory `rel` and every missing parent with `permissions` (less the umask);
    // an existing directory is success and keeps its mode.
    SysResult<void> make_dirs(std::string_view rel, std::uint32_t permissions = 0777) const;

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

    // Moves the entry `from` of this directory to `to`, replacing what is there.
    SysResult<void> rename(std::string_view from, std::string_view to) const;

    // Moves the entry `from` of this directory to `to` only when nothing is there (EEXIST
    // otherwise); EINVAL, ENOSYS, EPERM or EOPNOTSUPP where the file system cannot promise that.
    SysResult<void> rename_no_replace(std::string_view from, std::string_view to) const;

    // Gives the file `from` of this directory the second name `to` (EEXIST when taken).
    SysResult<void> link(std::string_view from, std::string_view to) const;

private:
    os::File m_dir;
};

}
