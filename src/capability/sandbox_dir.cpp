#include "capability/sandbox_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nimbrel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

namespace {

std::vector<std::string> split_components(std::string_view rel)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        auto end = rel.find('/', start);
        if (end == std::string_view::npos) {
            end = rel.size();
        }
        auto part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

}

namespace sandbox_detail {

// No component may be a link and none may be "..".
SysResult<UniqueFd> open_by_components(int base, std::string_view rel, int flags, mode_t mode)
{
    if (!rel.empty() && rel.front() == '/') {
        return std::unexpected(EXDEV);
    }
    auto parts = split_components(rel);
    if (parts.empty()) {
        int fd = ::openat(base, ".", flags | O_CLOEXEC, mode);
        if (fd < 0) {
            return std::unexpected(errno);
        }
        return UniqueFd(fd);
    }
    UniqueFd current;
    int at = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            return std::unexpected(EXDEV);
        }
        bool last = i + 1 == parts.size();
        int part_flags = last ? (flags | O_NOFOLLOW) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        int fd = ::openat(at, parts[i].c_str(), part_flags | O_CLOEXEC, last ? mode : 0);
        if (fd < 0) {
            return std::unexpected(errno);
        }
        current = UniqueFd(fd);
        at = current.get();
    }
    return current;
}

}

SysResult<UniqueFd> SandboxDir::open(std::string_view rel, int flags, mode_t mode) const
{
    if (!rel.empty() && rel.front() == '/') {
        return std::unexpected(EXDEV);
    }
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, m_fd.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) {
        return UniqueFd(static_cast<int>(fd));
    }
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know the call yet.
    if (errno == ENOSYS || errno == EPERM) {
        return sandbox_detail::open_by_components(m_fd.get(), rel, flags, mode);
    }
    return std::unexpected(errno);
}

SysResult<SandboxDir::Parent> SandboxDir::open_parent(std::string_view rel) const
{
    auto parts = split_components(rel);
    if (parts.empty()) {
        return std::unexpected(EINVAL);
    }
    if (parts.back() == "..") {
        return std::unexpected(EXDEV);
    }
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!parent.empty()) {
            parent += '/';
        }
        parent += parts[i];
    }
    auto fd = open(parent, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return Parent { std::move(*fd), parts.back() };
}

SysResult<struct stat> SandboxDir::lstat(std::string_view rel) const
{
    struct stat st { };
    if (split_components(rel).empty()) {
        if (::fstat(m_fd.get(), &st) != 0) {
            return std::unexpected(errno);
        }
        return st;
    }
    auto parent = open_parent(rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    if (::fstatat(parent->fd.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

SysResult<void> SandboxDir::unlink_file(std::string_view rel) const
{
    auto parent = open_parent(rel);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    if (::unlinkat(parent->fd.get(), parent->leaf.c_str(), 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

}
