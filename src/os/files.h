#pragma once

#include "util/error.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

// File operations the core needs beyond std::filesystem: owner-only modes, whole-file
// replacement and appends that never leave half a record. The POSIX implementation is
// src/platform/posix/files.cpp. Errors carry the path and the system's own text
// ("<path>: No space left on device").
namespace nimbrel::os {

// Creates `directory` and whichever of its parents are missing, each with mode 0700. Directories
// that exist keep their mode: a folder the user picked is never changed.
Result<void> create_private_directories(std::filesystem::path const& directory);

// Creates `file` empty with mode 0600 when nothing is there yet; an existing file (or a link to
// one) is left as it is.
Result<void> create_private_file(std::filesystem::path const& file);

// Replaces `file` with `content`: a fresh temporary file in the same directory (created
// exclusively, so a planted name or link is never written through), flushed, given mode 0600 and
// renamed over `file`. A failure removes the temporary file and leaves `file` as it was.
Result<void> write_file_atomically(std::filesystem::path const& file, std::string_view content);

enum class Replace { yes, no };

// Copies `from` byte for byte to `to` the same way (temporary file, flushed, then moved into
// place), so a failure part way (a full disk) leaves no truncated copy. With Replace::no an
// existing `to` is kept and the copy fails with ErrorCode::eexist. Returns the bytes copied.
Result<std::uintmax_t> copy_file_atomically(
    std::filesystem::path const& from, std::filesystem::path const& to, Replace);

enum class Appended { yes, skipped_over_cap };

// Appends `content` to `file` (created with mode 0600, never through a link), completing short
// writes. When the file is already larger than `cap` bytes nothing is written. A write that fails
// part way is cut back, so the file never ends inside `content`.
Result<Appended> append_to_file(std::filesystem::path const& file, std::string_view content, std::uintmax_t cap);

// `append_to_file` for a writer that appends often: the file stays open between appends (opening
// and closing it cost more than the write). It is opened again when `file` names another path,
// after a failure, and when the open file has been deleted or replaced, so records never go to a
// file no longer reachable by its name. Not thread-safe.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile const&) = delete;
    AppendFile& operator=(AppendFile const&) = delete;

    Result<Appended> append(std::filesystem::path const& file, std::string_view content, std::uintmax_t cap);
    void close();

private:
    int m_fd { -1 };
    std::filesystem::path m_path;
};

}
