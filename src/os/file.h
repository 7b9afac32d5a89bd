#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

// An open file and what the core reads and writes through it. The POSIX implementation is
// src/platform/posix/file.cpp, the Win32 one src/platform/win32/file.cpp. Failures are errno
// values (<cerrno>), as the callers word them for their own users.
namespace nimbrel::os {

template<typename T> using SysResult = std::expected<T, int>;

// A descriptor on POSIX, a HANDLE on Windows; -1 is none on both.
using NativeHandle = std::intptr_t;

// An owned open file (or directory), closed on destruction.
class File {
public:
    File() = default;
    explicit File(NativeHandle handle)
        : m_handle(handle)
    {
    }
    File(File&& other) noexcept
        : m_handle(std::exchange(other.m_handle, -1))
    {
    }
    File& operator=(File&& other) noexcept
    {
        if (this != &other) {
            close();
            m_handle = std::exchange(other.m_handle, -1);
        }
        return *this;
    }
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    ~File() { close(); }

    bool valid() const { return m_handle != -1; }
    NativeHandle native() const { return m_handle; }
    NativeHandle release() { return std::exchange(m_handle, -1); }
    // The error of a failed close (a write the system could not complete); 0 after success.
    int close();

private:
    NativeHandle m_handle { -1 };
};

enum class EntryKind { regular, directory, symlink, other };

struct FileInfo {
    EntryKind kind { EntryKind::other };
    std::uint64_t size { 0 };
    // Last change of the content, in nanoseconds since 1970-01-01 UTC.
    std::int64_t modified_ns { 0 };
    // Who may read, write and run it, as the POSIX mode bits say (0644); Windows gives 0666, or
    // 0444 for a read-only file.
    std::uint32_t permissions { 0 };

    bool is_directory() const { return kind == EntryKind::directory; }
    bool is_regular() const { return kind == EntryKind::regular; }
};

enum class FileOpen {
    // An existing file, read only. Opening never waits (a named pipe with no writer).
    read,
    // An existing file, read and written; a link as the last component is refused.
    read_write,
    // Read and written, created when missing (mode 0644 less the umask) or emptied; a link as the
    // last component is refused.
    create_truncate,
};

SysResult<File> open_file(std::filesystem::path const& path, FileOpen);

// What the open file is (links were followed to open it, so never a link).
SysResult<FileInfo> file_info(File const&);

// Writes all of `data` at the current position, resuming after short writes and interruptions.
SysResult<void> write_all(File const&, std::span<char const> data);

// Writes all of `data` at `offset`; the current position does not move.
SysResult<void> pwrite_all(File const&, std::span<char const> data, std::uint64_t offset);

// Fills `buffer` from `offset` on; the count read, fewer than asked only where the file ends. The
// current position does not move.
SysResult<std::size_t> pread_all(File const&, std::span<char> buffer, std::uint64_t offset);

// Moves the position that `write_all` writes at.
SysResult<void> seek(File const&, std::uint64_t offset);

// Cuts or extends the file to `length` bytes.
SysResult<void> resize(File const&, std::uint64_t length);

// Reserves `length` bytes on disk, so that writes into that range cannot fail for space; where the
// file system cannot reserve, the file is only extended.
SysResult<void> preallocate(File const&, std::uint64_t length);

// Flushes the file's content to the disk.
SysResult<void> sync(File const&);

}
