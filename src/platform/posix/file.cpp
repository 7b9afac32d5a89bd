/*
 * Carries out the operations on an open file through POSIX calls on the descriptor a File holds. A
 * File comes from open_file, and the free functions then borrow its descriptor without closing it.
 * Failures come back as the raw errno, with no path or text added. The read and write loops retry
 * after EINTR and go on after a short transfer, so a caller sees one complete operation or one
 * error.
 */
#include "os/file.h"

#include "platform/posix/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel::os {

namespace {

int fd_of(File const& file)
{
    return static_cast<int>(file.native());
}

}

FileInfo file_info_of(struct stat const& st)
{
    FileInfo info;
    if (S_ISREG(st.st_mode)) {
        info.kind = EntryKind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = EntryKind::directory;
    } else if (S_ISLNK(st.st_mode)) {
        info.kind = EntryKind::symlink;
    }
    // A negative st_size is reported as 0, since the unsigned cast would turn it into a huge
    // number.
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
    // 2'000'000'005.
    info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    return info;
}

int open_flags(FileOpen how)
{
    switch (how) {
    case FileOpen::read:
        // O_NONBLOCK keeps the open of a FIFO without a writer from hanging. Only the two writing
        // modes refuse a symlink as the last path component.
        return O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    case FileOpen::read_write:
        return O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    case FileOpen::create_truncate:
        return O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    }
    return O_RDONLY | O_CLOEXEC;
}

int File::close()
{
    if (m_handle == -1) {
        return 0;
    }
    // The handle is cleared before the result is known, so a second close() returns 0 and cannot
    // hit a descriptor number that was reused.
    return ::close(static_cast<int>(std::exchange(m_handle, -1))) != 0 ? errno : 0;
}

SysResult<File> open_file(std::filesystem::path const& path, FileOpen how)
{
    int fd = ::open(path.c_str(), open_flags(how), 0644);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return File(fd);
}

SysResult<FileInfo> file_info(File const& file)
{
    struct stat st { };
    if (::fstat(fd_of(file), &st) != 0) {
        return std::unexpected(errno);
    }
    return file_info_of(st);
}

SysResult<void> write_all(File const& file, std::span<char const> data)
{
    while (!data.empty()) {
        ssize_t written = ::write(fd_of(file), data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

SysResult<void> pwrite_all(File const& file, std::span<char const> data, std::uint64_t offset)
{
    while (!data.empty()) {
        ssize_t written = ::pwrite(fd_of(file), data.data(), data.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        data = data.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

SysResult<std::size_t> pread_all(File const& file, std::span<char> buffer, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t got
            = ::pread(fd_of(file), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        // End of file is no error: the caller gets a count smaller than the buffer and has to
        // compare the two.
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

SysResult<void> seek(File const& file, std::uint64_t offset)
{
    if (::lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(errno);
    }
    return {};
}

SysResult<void> resize(File const& file, std::uint64_t length)
{
    if (::ftruncate(fd_of(file), static_cast<off_t>(length)) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

SysResult<void> preallocate(File const& file, std::uint64_t length)
{
    int error = ::posix_fallocate(fd_of(file), 0, static_cast<off_t>(length));
    if (error == 0) {
        return {};
    }
    // posix_fallocate returns its error instead of setting errno. These two codes lead to a plain
    // resize, which sets the length without reserving blocks; a `length` of 0 also takes this
    // path, as it yields EINVAL.
    if (error != EOPNOTSUPP && error != EINVAL) {
        return std::unexpected(error);
    }
    return resize(file, length);
}

SysResult<void> sync(File const& file)
{
    if (::fsync(fd_of(file)) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

}
