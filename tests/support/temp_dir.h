/*
 * Gives a test its own directory for the lifetime of an object, plus helpers that write and read
 * whole files in binary mode, so bytes and line ends stay as given. Creation is exclusive on both
 * platforms, so tests running at the same time do not share a directory.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace nimbrel::testing_support {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
#ifdef _WIN32
        // No mkdtemp: a random name, created exclusively (create_directory fails on an existing one).
        std::random_device random;
        // create_directory returns false for a name already taken, which draws another number;
        // other errors throw.
        do {
            m_path = std::filesystem::temp_directory_path() / ("nimbrel-test-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(m_path));
#else
        // mkdtemp replaces the X's in place, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-test-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
#endif
    }
    ~TempDir()
    {
        std::error_code ignored;
        // A test may have taken away the owner's rights to the directory, which would block the
        // removal. Errors go to `ignored` because a destructor must not throw.
        std::filesystem::permissions(
            m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const
    {
        return m_path;
    }
    // `name` must be relative: joining an absolute path discards the directory.
    std::filesystem::path operator/(std::string_view name) const
    {
        return m_path / name;
    }

private:
    std::filesystem::path m_path;
};

// Creates missing parent directories and replaces existing content.
inline void write_file(std::filesystem::path const& path, std::string_view content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as "", the same as an empty one.
inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}
