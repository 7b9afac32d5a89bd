/*
 * Reads, replaces and deletes the one file at m_file, keeping no state between calls and turning
 * system failures into Error values.
 */
#include "autostart/autostart_file.h"

#include "os/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nimbrel {

namespace fs = std::filesystem;

Result<std::optional<std::string>> AutostartFile::read() const
{
    std::error_code ec;
    // The status is that of a link itself, so a dangling link is no absent entry: it goes on to
    // the open below and fails there. The type is tested before ec because ec may be set for a
    // missing path too.
    auto const status = fs::symlink_status(m_file, ec);
    if (status.type() == fs::file_type::not_found) {
        return std::optional<std::string> {};
    }
    if (ec) {
        return Error::io(m_file.string() + ": " + ec.message());
    }
    errno = 0;
    std::ifstream in(m_file, std::ios::binary);
    if (!in) {
        // A failed open need not set errno, so EIO stands in when it is still 0.
        return Error::io(m_file.string() + ": " + std::strerror(errno != 0 ? errno : EIO));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return Error::io(m_file.string() + ": " + std::strerror(EIO));
    }
    return std::optional<std::string> { text.str() };
}

Result<void> AutostartFile::write(std::string const& text) const
{
    // The autostart folder belongs to the desktop; only a missing one is created.
    std::error_code ec;
    fs::create_directories(m_file.parent_path(), ec);
    if (ec) {
        return Error::io(m_file.parent_path().string() + ": " + ec.message());
    }
    return os::write_file_atomically(m_file, text);
}

Result<void> AutostartFile::remove() const
{
    std::error_code ec;
    fs::remove(m_file, ec);
    if (ec) {
        return Error::io(m_file.string() + ": " + ec.message());
    }
    return {};
}

}
