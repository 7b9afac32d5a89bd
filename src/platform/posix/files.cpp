/*
 * Creates, replaces, copies and appends to files by path, with errors that name the path and the
 * system's text. Replacing and copying share one course: fill a TemporaryFile beside the target,
 * flush it, rename it into place, then sync the directory, so a reader of the target finds the old
 * content or the new, not a half-written mix. Until keep() is called, the temporary file's
 * destructor deletes it, which makes each early return clean up. Appending works on the file
 * itself, either through a descriptor opened for one call or through the one AppendFile holds
 * between calls.
 */
#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace nimbrel::os {

namespace fs = std::filesystem;

namespace {

Error system_error(fs::path const& path, int error)
{
    return Error::io(path.string() + ": " + std::strerror(error));
}

// A bare name such as "notes.txt" has an empty parent; "." stands in, because an empty path cannot
// be opened as a directory.
fs::path directory_of(fs::path const& file)
{
    auto parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Writes all of `data`, resuming after short writes and interruptions. The errno of a failure.
int write_all(int fd, char const* data, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// The rename is only durable once the directory itself is on disk; a failure here changes
// nothing the caller could act on.
void sync_directory(fs::path const& directory)
{
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A fresh, exclusively created file beside `target` (mkostemp never opens an existing name, so a
// planted link is not followed), mode 0600.
class TemporaryFile {
public:
    // For "/a/b.json" the template is "/a/.b.json.XXXXXX". Staying in the target's directory keeps
    // the later rename within one file system, where it is atomic.
    explicit TemporaryFile(fs::path const& target)
        : m_name((directory_of(target) / ("." + target.filename().string() + ".XXXXXX")).string())
    {
        // mkostemp writes the chosen name back into `m_name`, which the rename and the unlink
        // later rely on.
        m_fd = ::mkostemp(m_name.data(), O_CLOEXEC);
        m_error = m_fd < 0 ? errno : 0;
        // Kept apart from `m_fd`, because finish() resets the descriptor while the file on disk
        // may still have to be deleted.
        m_created = m_fd >= 0;
        if (m_fd >= 0 && ::fchmod(m_fd, 0600) != 0) {
            m_error = errno;
        }
    }
    ~TemporaryFile()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (m_created && !m_kept) {
            ::unlink(m_name.c_str());
        }
    }
    TemporaryFile(TemporaryFile const&) = delete;
    TemporaryFile& operator=(TemporaryFile const&) = delete;

    int fd() const { return m_fd; }
    int error() const { return m_error; }
    std::string const& name() const { return m_name; }

    // Flushes and closes; the errno of a failure.
    int finish()
    {
        // The first error wins: a failing close is reported only when the fsync succeeded.
        int error = ::fsync(m_fd) != 0 ? errno : 0;
        if (::close(m_fd) != 0 && error == 0) {
            error = errno;
        }
        // Reset even after a failure, so the destructor does not close the same number twice.
        m_fd = -1;
        return error;
    }
    // The file now lives under another name (or was moved there).
    void keep() { m_kept = true; }

private:
    std::string m_name;
    int m_fd { -1 };
    int m_error { 0 };
    bool m_created { false };
    bool m_kept { false };
};

}

// Makes one level after the other: "a/b/c" tries "a", "a/b" and "a/b/c". Only directories created
// here get mode 0700; those that exist keep theirs.
Result<void> create_private_directories(fs::path const& directory)
{
    fs::path prefix;
    for (auto const& part : directory) {
        prefix /= part;
        // The root and the dot parts are not created, and a trailing slash yields an empty last
        // part. They are still joined to `prefix`, so the next part resolves from the right place.
        if (part.empty() || part == "/" || part == "." || part == "..") {
            continue;
        }
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            continue;
        }
        // Saved first, because the stat below may overwrite errno. As stat follows links, a
        // symlink to a directory counts as one.
        int error = errno;
        struct stat info { };
        if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                continue;
            }
            error = ENOTDIR;
        }
        return system_error(prefix, error);
    }
    return {};
}

Result<void> create_private_file(fs::path const& file)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // An existing file is success and stays as it is, content and mode included. O_EXCL makes
        // the check and the creation one step.
        if (errno == EEXIST) {
            return {};
        }
        return system_error(file, errno);
    }
    ::close(fd);
    return {};
}

Result<void> write_file_atomically(fs::path const& file, std::string_view content)
{
    TemporaryFile temporary(file);
    if (temporary.error() != 0) {
        return system_error(file, temporary.error());
    }
    if (int error = write_all(temporary.fd(), content.data(), content.size()); error != 0) {
        return system_error(file, error);
    }
    if (int error = temporary.finish(); error != 0) {
        return system_error(file, error);
    }
    if (::rename(temporary.name().c_str(), file.c_str()) != 0) {
        return system_error(file, errno);
    }
    // Called only after the rename succeeded: from here on the temporary name is no longer ours to
    // delete.
    temporary.keep();
    sync_directory(directory_of(file));
    return {};
}

Result<std::uintmax_t> copy_file_atomically(fs::path const& from, fs::path const& to, Replace replace)
{
    int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        return system_error(from, errno);
    }
    TemporaryFile temporary(to);
    if (temporary.error() != 0) {
        ::close(source);
        return system_error(to, temporary.error());
    }
    std::uintmax_t copied = 0;
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(source, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Taken before the close, which may change errno.
            int error = errno;
            ::close(source);
            return system_error(from, error);
        }
        if (n == 0) {
            break;
        }
        if (int error = write_all(temporary.fd(), buffer, static_cast<std::size_t>(n)); error != 0) {
            ::close(source);
            return system_error(to, error);
        }
        copied += static_cast<std::uintmax_t>(n);
    }
    ::close(source);
    if (int error = temporary.finish(); error != 0) {
        return system_error(to, error);
    }
    // Without Replace::yes the kernel checks for the target and moves the file in one step, so a
    // file that appears during the copy is not overwritten.
    if (replace == Replace::yes) {
        if (::rename(temporary.name().c_str(), to.c_str()) != 0) {
            return system_error(to, errno);
        }
    } else if (::renameat2(AT_FDCWD, temporary.name().c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        if (error == EEXIST) {
            return Error { ErrorCode::eexist, to.string() + ": " + std::strerror(error), {}, {} };
        }
        return system_error(to, error);
    }
    temporary.keep();
    sync_directory(directory_of(to));
    return copied;
}

namespace {

// Appends to an open descriptor: over the cap nothing is written; a failed write is cut back,
// unless someone else appended since (their record stays).
Result<Appended> append_to_descriptor(
    int fd, fs::path const& file, std::string_view content, std::uintmax_t cap, struct stat const& before)
{
    // The cap is compared with the size before the append, not after. With a cap of 100, a file of
    // 100 bytes still takes a record of 20; at 120 the next one is skipped.
    if (static_cast<std::uintmax_t>(before.st_size) > cap) {
        return Appended::skipped_over_cap;
    }
    if (int error = write_all(fd, content.data(), content.size()); error != 0) {
        struct stat after { };
        if (::fstat(fd, &after) == 0 && after.st_size > before.st_size
            && static_cast<std::uintmax_t>(after.st_size - before.st_size) < content.size()) {
            (void)::ftruncate(fd, before.st_size);
        }
        return system_error(file, error);
    }
    return Appended::yes;
}

int open_for_append(fs::path const& file)
{
    // O_APPEND puts each write at the file's current end, so writers that share the file do not
    // overwrite each other.
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}

Result<Appended> append_to_file(fs::path const& file, std::string_view content, std::uintmax_t cap)
{
    int fd = open_for_append(file);
    if (fd < 0) {
        return system_error(file, errno);
    }
    struct stat before { };
    if (::fstat(fd, &before) != 0) {
        int error = errno;
        ::close(fd);
        return system_error(file, error);
    }
    auto appended = append_to_descriptor(fd, file, content, cap, before);
    // A close error counts only when the append succeeded; otherwise the earlier error is the one
    // returned.
    if (::close(fd) != 0 && appended) {
        return system_error(file, errno);
    }
    return appended;
}

AppendFile::~AppendFile()
{
    close();
}

void AppendFile::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

Result<Appended> AppendFile::append(fs::path const& file, std::string_view content, std::uintmax_t cap)
{
    struct stat before { };
    // A link count of 0 means the open file was deleted, and writing on would lose the records.
    // The fstat here also fills `before`, which the append below needs when the descriptor is
    // reused.
    if (m_fd >= 0 && file == m_path && ::fstat(m_fd, &before) == 0 && before.st_nlink > 0) {
        // Still the file its name leads to? (A rename over it leaves ours linked elsewhere.)
        struct stat named { };
        // Inode numbers are unique only within one device, so both are compared. lstat fits the
        // O_NOFOLLOW of the open: a symlink now at that name does not match.
        if (::lstat(file.c_str(), &named) != 0 || named.st_ino != before.st_ino || named.st_dev != before.st_dev) {
            close();
        }
    } else {
        close();
    }
    if (m_fd < 0) {
        m_fd = open_for_append(file);
        if (m_fd < 0) {
            return system_error(file, errno);
        }
        m_path = file;
        if (::fstat(m_fd, &before) != 0) {
            int error = errno;
            close();
            return system_error(file, error);
        }
    }
    auto appended = append_to_descriptor(m_fd, file, content, cap, before);
    // After a failure the next call starts with a fresh open. A record skipped over the cap is not
    // an error and leaves the descriptor open.
    if (!appended) {
        close();
    }
    return appended;
}

}
