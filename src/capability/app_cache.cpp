#include "capability/app_cache.h"

#include "capability/grant_resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nimbrel {

namespace {

constexpr std::string_view cache_dir_name = "cache";

// The app's own data directory, as its "own" grant would open it.
Result<ResolvedGrant> open_data_dir(std::filesystem::path const& data_root, std::string_view app_id)
{
    DirGrant const own { .grant_id = "own",
        .app_id = std::string(app_id),
        .label = std::string(app_id),
        .rel_path = "apps/" + std::string(app_id) + "/data",
        .mode = "rw",
        .source = "own" };
    return resolve_grant(std::span(&own, 1), data_root, own.grant_id, std::nullopt);
}

// Sums the regular files of the directory `fd` (taken over and closed); `depth` is the depth of
// its entries below the cache directory.
std::int64_t directory_bytes(int fd, int depth)
{
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return 0;
    }
    std::int64_t total = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st { };
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            total += st.st_size;
        } else if (S_ISDIR(st.st_mode) && depth <= cache_depth_limit) {
            int const child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                total += directory_bytes(child, depth + 1);
            }
        }
    }
    ::closedir(dir);
    return total;
}

}

std::int64_t cache_usage(std::filesystem::path const& data_root, std::string_view app_id)
{
    auto data = open_data_dir(data_root, app_id);
    if (!data) {
        return 0;
    }
    int const fd = ::openat(
        data->dir.fd(), std::string(cache_dir_name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    return directory_bytes(fd, 1);
}

Result<void> clear_cache(std::filesystem::path const& data_root, std::string_view app_id)
{
    auto data = open_data_dir(data_root, app_id);
    if (!data) {
        if (data.error().code == ErrorCode::enoent) {
            return {};
        }
        return Error::io(data.error().message);
    }
    if (auto removed = data->dir.remove_tree(cache_dir_name); !removed && removed.error() != ENOENT) {
        return Error::io(sandbox_error_text(removed.error()));
    }
    return {};
}

}
