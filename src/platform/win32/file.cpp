#include "os/file.h"

#include "platform/win32/wide.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

// The Win32 side of os::File: a HANDLE, positional reads and writes through OVERLAPPED offsets
// (on a handle opened without FILE_FLAG_OVERLAPPED they complete before returning). Those move the
// file pointer, so each puts it back where it was, as pread and pwrite leave it. FIXME: that is
// not enough for a positional read on one thread while another writes at the pointer (the
// download's trailing digest); that needs its own handle once the downloads build here.
namespace nimbrel::os {

namespace {

HANDLE handle_of(File const& file)
{
    return reinterpret_cast<HANDLE>(file.native());
}

// The errno value that says what a Win32 error says, for callers that word errno values.
int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
        return EINVAL;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    default:
        return EIO;
    }
}

std::unexpected<int> last_error()
{
    return std::unexpected(errno_of(::GetLastError()));
}

OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED at {};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// ReadFile and WriteFile take at most 4 GiB at a time.
DWORD chunk_of(std::size_t size)
{
    return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
}

// 100-nanosecond steps since 1601-01-01 to nanoseconds since 1970-01-01.
std::int64_t unix_nanoseconds(FILETIME time)
{
    constexpr std::int64_t steps_1601_to_1970 = 116444736000000000;
    auto steps
        = static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (steps - steps_1601_to_1970) * 100;
}

SysResult<LARGE_INTEGER> position_of(File const& file)
{
    LARGE_INTEGER position {};
    if (!::SetFilePointerEx(handle_of(file), LARGE_INTEGER {}, &position, FILE_CURRENT)) {
        return last_error();
    }
    return position;
}

SysResult<void> restore_position(File const& file, LARGE_INTEGER position)
{
    if (!::SetFilePointerEx(handle_of(file), position, nullptr, FILE_BEGIN)) {
        return last_error();
    }
    return {};
}

}

int File::close()
{
    if (m_handle == -1) {
        return 0;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(m_handle, -1));
    return ::CloseHandle(handle) ? 0 : errno_of(::GetLastError());
}

SysResult<File> open_file(std::filesystem::path const& path, FileOpen how)
{
    DWORD access = how == FileOpen::read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = how == FileOpen::create_truncate ? CREATE_ALWAYS : OPEN_EXISTING;
    // A link as the last component is opened as itself and then refused, as O_NOFOLLOW does.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (how == FileOpen::read ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = ::CreateFileW(win32::long_path(path).c_str(), access,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    File file(reinterpret_cast<NativeHandle>(handle));
    if (how != FileOpen::read) {
        BY_HANDLE_FILE_INFORMATION info {};
        if (!::GetFileInformationByHandle(handle, &info)) {
            return last_error();
        }
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            return std::unexpected(ELOOP);
        }
    }
    return file;
}

SysResult<FileInfo> file_info(File const& file)
{
    BY_HANDLE_FILE_INFORMATION data {};
    if (!::GetFileInformationByHandle(handle_of(file), &data)) {
        return last_error();
    }
    FileInfo info;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        info.kind = EntryKind::symlink;
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        info.kind = EntryKind::directory;
    } else {
        info.kind = EntryKind::regular;
    }
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.modified_ns = unix_nanoseconds(data.ftLastWriteTime);
    info.permissions = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    return info;
}

SysResult<void> write_all(File const& file, std::span<char const> data)
{
    while (!data.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle_of(file), data.data(), chunk_of(data.size()), &written, nullptr)) {
            return last_error();
        }
        data = data.subspan(written);
    }
    return {};
}

SysResult<void> pwrite_all(File const& file, std::span<char const> data, std::uint64_t offset)
{
    auto position = position_of(file);
    if (!position) {
        return std::unexpected(position.error());
    }
    while (!data.empty()) {
        DWORD written = 0;
        OVERLAPPED at = at_offset(offset);
        if (!::WriteFile(handle_of(file), data.data(), chunk_of(data.size()), &written, &at)) {
            return last_error();
        }
        data = data.subspan(written);
        offset += written;
    }
    return restore_position(file, *position);
}

SysResult<std::size_t> pread_all(File const& file, std::span<char> buffer, std::uint64_t offset)
{
    auto position = position_of(file);
    if (!position) {
        return std::unexpected(position.error());
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        DWORD got = 0;
        OVERLAPPED at = at_offset(offset + done);
        if (!::ReadFile(handle_of(file), buffer.data() + done, chunk_of(buffer.size() - done), &got, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return last_error();
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    if (auto restored = restore_position(file, *position); !restored) {
        return std::unexpected(restored.error());
    }
    return done;
}

SysResult<void> seek(File const& file, std::uint64_t offset)
{
    LARGE_INTEGER to {};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN)) {
        return last_error();
    }
    return {};
}

SysResult<void> resize(File const& file, std::uint64_t length)
{
    FILE_END_OF_FILE_INFO end {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end)) {
        return last_error();
    }
    return {};
}

SysResult<void> preallocate(File const& file, std::uint64_t length)
{
    // Setting the allocation reserves the clusters; the end of file then makes them the file's.
    // Where that cannot be set (Wine), the file is only extended, as on a POSIX file system
    // without fallocate.
    FILE_ALLOCATION_INFO allocation {};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    (void)::SetFileInformationByHandle(handle_of(file), FileAllocationInfo, &allocation, sizeof allocation);
    return resize(file, length);
}

SysResult<void> sync(File const& file)
{
    if (!::FlushFileBuffers(handle_of(file))) {
        return last_error();
    }
    return {};
}

}
