/*
 * Creates folders and files, replaces or copies whole files, and appends records. Whole-file
 * writes go to a TemporaryFile beside the target, which is filled, finished and then moved over
 * the name, so a failed write leaves the old content in place. Appends share open_for_append and
 * append_to_handle, with the file opened for one call or kept open between calls by AppendFile.
 * The helpers mostly pass failures on as Win32 error numbers, 0 for success, and system_error
 * joins them with the path for the caller.
 */
#include "os/files.h"

#include "platform/win32/wide.h"
#include "util/hash.h"
#include "util/random.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

// The Win32 file API with wide paths ("\\?\" for absolute ones, so length is not capped at
// MAX_PATH). Files and folders take the access list of the folder they are created in: the
// per-user folders under the profile admit their owner only, which is what mode 0600/0700 say on
// POSIX.
namespace nimbrel::os {

namespace fs = std::filesystem;

namespace {

Error system_error(fs::path const& path, DWORD error)
{
    return Error::io(path.string() + ": " + win32::error_text(error));
}

fs::path directory_of(fs::path const& file)
{
    // A bare name such as "notes.txt" has an empty parent and means the current directory.
    auto parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Sole owner of a Win32 handle. Its empty state is INVALID_HANDLE_VALUE, the value CreateFileW
// returns on failure, so a result can be wrapped first and tested with valid() after.
class Handle {
public:
    explicit Handle(HANDLE handle)
        : m_handle(handle)
    {
    }
    ~Handle() { close(); }
    Handle(Handle&& other) noexcept
        : m_handle(other.release())
    {
    }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            close();
            m_handle = other.release();
        }
        return *this;
    }

    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }
    HANDLE release() { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }
    // The Win32 error of a failed close; 0 after success.
    DWORD close()
    {
        DWORD error = 0;
        if (valid() && !::CloseHandle(m_handle)) {
            error = ::GetLastError();
        }
        // Cleared even when CloseHandle failed, so the destructor does not try the same handle
        // again.
        m_handle = INVALID_HANDLE_VALUE;
        return error;
    }

private:
    HANDLE m_handle;
};

// Writes all of `data` (WriteFile takes at most 4 GiB at a time). The Win32 error of a failure.
// With `at_end`, every piece goes to the end of the file, as O_APPEND does.
DWORD write_all(HANDLE file, char const* data, std::size_t size, bool at_end = false)
{
    while (size > 0) {
        // Pieces are at most 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        OVERLAPPED end {};
        // An offset of all ones in both halves tells WriteFile to write at the current end of
        // file. Without `at_end` the structure is not passed and the file pointer decides.
        end.Offset = 0xffffffff;
        end.OffsetHigh = 0xffffffff;
        if (!::WriteFile(file, data, chunk, &written, at_end ? &end : nullptr)) {
            return ::GetLastError();
        }
        data += written;
        size -= written;
    }
    return 0;
}

// A fresh file beside `target` under a random name, created with CREATE_NEW (an existing name,
// a planted link included, is never opened). Removed again unless kept.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path const& target)
    {
        // Only a name already taken is worth another try, up to eight in all; another error, such
        // as a missing folder, ends the loop at once.
        for (int attempt = 0; attempt < 8 && !m_handle.valid(); ++attempt) {
            unsigned char random[6];
            fill_random(random, sizeof random);
            // Staying in the target's folder makes the later move a rename within one directory.
            // For "config.json" the name is ".config.json." and the random part.
            m_path = directory_of(target) / ("." + target.filename().string() + "." + hex_lower(random, sizeof random));
            m_handle = Handle(::CreateFileW(win32::long_path(m_path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                FILE_ATTRIBUTE_NORMAL, nullptr));
            m_error = m_handle.valid() ? 0 : ::GetLastError();
            if (m_error != ERROR_FILE_EXISTS) {
                break;
            }
        }
    }
    ~TemporaryFile()
    {
        // The handle shares nothing, so the file cannot be deleted until it is closed.
        m_handle.close();
        // After ERROR_FILE_EXISTS, m_path names a file that was there before and must not be
        // deleted.
        if (m_error != ERROR_FILE_EXISTS && !m_path.empty() && !m_kept) {
            ::DeleteFileW(win32::long_path(m_path).c_str());
        }
    }
    TemporaryFile(TemporaryFile const&) = delete;
    TemporaryFile& operator=(TemporaryFile const&) = delete;

    HANDLE handle() const { return m_handle.get(); }
    DWORD error() const { return m_error; }
    fs::path const& path() const { return m_path; }

    // Flushes to disk and closes; the Win32 error of a failure.
    DWORD finish()
    {
        // Flushed before the move, so the target's name does not come to lead to content still in
        // the cache. A flush error takes precedence over a close error.
        DWORD error = ::FlushFileBuffers(m_handle.get()) ? 0 : ::GetLastError();
        DWORD closed = m_handle.close();
        return error != 0 ? error : closed;
    }
    // Moves the finished file over `target` (or, with Replace::no, only where nothing is there).
    DWORD move_to(fs::path const& target, Replace replace)
    {
        // Call after finish(), as the open handle would block the rename. Write-through makes the
        // call wait until the move is on disk.
        DWORD flags = MOVEFILE_WRITE_THROUGH | (replace == Replace::yes ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!::MoveFileExW(win32::long_path(m_path).c_str(), win32::long_path(target).c_str(), flags)) {
            return ::GetLastError();
        }
        m_kept = true;
        return 0;
    }

private:
    fs::path m_path;
    Handle m_handle { INVALID_HANDLE_VALUE };
    DWORD m_error { 0 };
    bool m_kept { false };
};

// Tells whether two handles lead to the same file. The index is unique within one volume, hence
// the serial number beside it.
struct Identity {
    DWORD volume { 0 };
    std::uint64_t index { 0 };
    bool operator==(Identity const&) const = default;
};

bool identity_of(HANDLE file, Identity& identity, std::uint64_t* links = nullptr)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(file, &info)) {
        return false;
    }
    identity.volume = info.dwVolumeSerialNumber;
    // Joins two 32-bit halves: high 1 and low 5 give 0x100000005.
    identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (links != nullptr) {
        *links = info.nNumberOfLinks;
    }
    return true;
}

// Opens `file` for appending, created when missing. A reparse point (a symbolic link or junction)
// is opened as itself and refused, as O_NOFOLLOW does on POSIX.
Handle open_for_append(fs::path const& file, DWORD& error)
{
    // FILE_WRITE_DATA is what lets append_to_handle cut the file back. Sharing deletion lets
    // others rename or delete the file while it is open, which AppendFile checks for.
    Handle handle(::CreateFileW(win32::long_path(file).c_str(),
        FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) {
        error = ::GetLastError();
        return handle;
    }
    FILE_ATTRIBUTE_TAG_INFO tag {};
    if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        // Read before close(), which may overwrite it. Callers see an invalid handle and take the
        // reason from `error`.
        error = ::GetLastError();
        handle.close();
    } else if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = ERROR_CANT_ACCESS_FILE;
        handle.close();
    }
    return handle;
}

Result<Appended> append_to_handle(HANDLE file, fs::path const& path, std::string_view content, std::uintmax_t cap)
{
    LARGE_INTEGER before {};
    if (!::GetFileSizeEx(file, &before)) {
        return system_error(path, ::GetLastError());
    }
    // The cap is held against the size before the write: with a cap of 100, a file of 100 bytes
    // still takes a record and grows past it, one of 101 is skipped.
    if (static_cast<std::uintmax_t>(before.QuadPart) > cap) {
        return Appended::skipped_over_cap;
    }
    if (DWORD error = write_all(file, content.data(), content.size(), true); error != 0) {
        // Cut back a partial record, unless someone else appended since (their record stays).
        LARGE_INTEGER after {};
        // With 100 bytes before and a record of 40, a size of 115 is cut back to 100, while 160 is
        // left alone because it grew by more than the record.
        if (::GetFileSizeEx(file, &after) && after.QuadPart > before.QuadPart
            && static_cast<std::uintmax_t>(after.QuadPart - before.QuadPart) < content.size()) {
            FILE_END_OF_FILE_INFO end { before };
            ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
        }
        // Reports the write's error, whatever the clean-up did.
        return system_error(path, error);
    }
    return Appended::yes;
}

}

Result<void> create_private_directories(fs::path const& directory)
{
    fs::path prefix;
    for (auto const& part : directory) {
        prefix /= part;
        // Drive, root and dot parts only extend the prefix. For "C:\a\b" the folders created are
        // "C:\a" and then "C:\a\b".
        if (part.empty() || part == prefix.root_name() || part == prefix.root_directory() || part == "."
            || part == "..") {
            continue;
        }
        auto wide = win32::long_path(prefix);
        if (::CreateDirectoryW(wide.c_str(), nullptr)) {
            continue;
        }
        DWORD error = ::GetLastError();
        // Creating first and looking afterwards copes with another process making the folder
        // meanwhile. A plain file of that name is still an error.
        if (error == ERROR_ALREADY_EXISTS) {
            DWORD attributes = ::GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                continue;
            }
        }
        return system_error(prefix, error);
    }
    return {};
}

Result<void> create_private_file(fs::path const& file)
{
    Handle handle(::CreateFileW(
        win32::long_path(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        DWORD error = ::GetLastError();
        // An existing file counts as success and keeps its content.
        if (error == ERROR_FILE_EXISTS) {
            return {};
        }
        return system_error(file, error);
    }
    return {};
}

Result<void> write_file_atomically(fs::path const& file, std::string_view content)
{
    // Its destructor removes the partial file on each early return below. Errors name `file`, the
    // path the caller knows, not the temporary one.
    TemporaryFile temporary(file);
    if (temporary.error() != 0) {
        return system_error(file, temporary.error());
    }
    if (DWORD error = write_all(temporary.handle(), content.data(), content.size()); error != 0) {
        return system_error(file, error);
    }
    if (DWORD error = temporary.finish(); error != 0) {
        return system_error(file, error);
    }
    if (DWORD error = temporary.move_to(file, Replace::yes); error != 0) {
        return system_error(file, error);
    }
    return {};
}

Result<std::uintmax_t> copy_file_atomically(fs::path const& from, fs::path const& to, Replace replace)
{
    // Others may read and write the source during the copy but not rename or delete it.
    Handle source(::CreateFileW(win32::long_path(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source.valid()) {
        return system_error(from, ::GetLastError());
    }
    TemporaryFile temporary(to);
    if (temporary.error() != 0) {
        return system_error(to, temporary.error());
    }
    std::uintmax_t copied = 0;
    std::string buffer(64 * 1024, '\0');
    while (true) {
        DWORD n = 0;
        if (!::ReadFile(source.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
            return system_error(from, ::GetLastError());
        }
        // A successful read of zero bytes is the end of the file.
        if (n == 0) {
            break;
        }
        if (DWORD error = write_all(temporary.handle(), buffer.data(), n); error != 0) {
            return system_error(to, error);
        }
        copied += n;
    }
    // Released before the move, since a source held without delete sharing would block it when
    // `from` and `to` are the same file.
    source.close();
    if (DWORD error = temporary.finish(); error != 0) {
        return system_error(to, error);
    }
    if (DWORD error = temporary.move_to(to, replace); error != 0) {
        // A taken target gets its own code, so a caller using Replace::no can tell it from an I/O
        // failure.
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            return Error { ErrorCode::eexist, to.string() + ": " + win32::error_text(error), {}, {} };
        }
        return system_error(to, error);
    }
    return copied;
}

Result<Appended> append_to_file(fs::path const& file, std::string_view content, std::uintmax_t cap)
{
    DWORD error = 0;
    Handle handle = open_for_append(file, error);
    if (!handle.valid()) {
        return system_error(file, error);
    }
    auto appended = append_to_handle(handle.get(), file, content, cap);
    // A failed close matters only after a successful append; otherwise the earlier error is
    // returned.
    if (DWORD closed = handle.close(); closed != 0 && appended) {
        return system_error(file, closed);
    }
    return appended;
}

// The open file is kept as a C runtime descriptor (the header's int) wrapping the Win32 handle.
AppendFile::~AppendFile()
{
    close();
}

void AppendFile::close()
{
    if (m_fd >= 0) {
        ::_close(m_fd);
        m_fd = -1;
    }
}

Result<Appended> AppendFile::append(fs::path const& file, std::string_view content, std::uintmax_t cap)
{
    // The descriptor is reused only for the same path and after the check below; another path
    // closes it and opens anew.
    if (m_fd >= 0 && file == m_path) {
        // Still the file its name leads to, and not deleted? (A rename over it leaves ours elsewhere.)
        auto open = reinterpret_cast<HANDLE>(::_get_osfhandle(m_fd));
        Identity ours;
        std::uint64_t links = 0;
        // Opens whatever holds the name now, a folder or a link itself included, so that its
        // identity can be compared without following it.
        Handle named(::CreateFileW(win32::long_path(file).c_str(), FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        Identity theirs;
        FILE_STANDARD_INFO standard {};
        // If "log" was renamed to "log.1" and a new "log" made, the identities differ and the file
        // is reopened; otherwise records would go on into "log.1". An unlinked or delete-pending
        // file is dropped too.
        if (!identity_of(open, ours, &links) || links == 0 || !named.valid() || !identity_of(named.get(), theirs)
            || ours != theirs || !::GetFileInformationByHandleEx(open, FileStandardInfo, &standard, sizeof standard)
            || standard.DeletePending) {
            close();
        }
    } else {
        close();
    }
    if (m_fd < 0) {
        DWORD error = 0;
        Handle handle = open_for_append(file, error);
        if (!handle.valid()) {
            return system_error(file, error);
        }
        m_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_APPEND | _O_BINARY);
        if (m_fd < 0) {
            return system_error(file, ERROR_TOO_MANY_OPEN_FILES);
        }
        // On success the descriptor owns the handle and _close will close it, so Handle must let
        // go. On the failure above Handle still owns it and closes it.
        handle.release();
        m_path = file;
    }
    auto appended = append_to_handle(reinterpret_cast<HANDLE>(::_get_osfhandle(m_fd)), file, content, cap);
    // After a failure the next call starts from a freshly opened file.
    if (!appended) {
        close();
    }
    return appended;
}

}
