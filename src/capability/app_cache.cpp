/*
 * Measures and empties an app's cache directory. Both entry points open the app's data directory
 * through resolve_grant and then work relative to the handle it returns. Measuring counts whatever
 * fails as zero, while clearing reports failures other than a missing directory.
 */
#include "capability/app_cache.h"

#include "capability/grant_resolver.h"

#include <cerrno>
#include <string>

namespace nimbrel {

namespace {

constexpr std::string_view cache_dir_name = "cache";

// The app's own data directory, as its "own" grant would open it.
Result<ResolvedGrant> open_data_dir(std::filesystem::path const& data_root, std::string_view app_id)
{
    // This grant exists only in memory, to pass through the same resolver as stored grants;
    // nothing is looked up in or written to the store.
    DirGrant const own { .grant_id = "own",
        .app_id = std::string(app_id),
        .label = std::string(app_id),
        .rel_path = "apps/" + std::string(app_id) + "/data",
        .mode = "rw",
        .source = "own" };
    return resolve_grant(std::span(&own, 1), data_root, own.grant_id, std::nullopt);
}

// Sums the regular files of `dir`; `depth` is the depth of its entries below the cache directory.
std::int64_t directory_bytes(SandboxDir const& dir, int depth)
{
    auto names = dir.list("");
    if (!names) {
        return 0;
    }
    std::int64_t total = 0;
    for (auto const& name : *names) {
        auto st = dir.lstat(name);
        if (!st) {
            continue;
        }
        if (st->is_regular()) {
            total += static_cast<std::int64_t>(st->size);
        } else if (st->is_directory() && depth <= cache_depth_limit) {
            // Entries of the cache directory itself have depth 1. With a limit of 12, a directory
            // at depth 12 is still entered and its files count, but a directory at depth 13 adds
            // nothing.
            if (auto child = dir.open_dir_unlinked(name)) {
                total += directory_bytes(*child, depth + 1);
            }
        }
    }
    return total;
}

}

std::int64_t cache_usage(std::filesystem::path const& data_root, std::string_view app_id)
{
    auto data = open_data_dir(data_root, app_id);
    if (!data) {
        return 0;
    }
    auto cache = data->dir.open_dir_unlinked(cache_dir_name);
    if (!cache) {
        return 0;
    }
    return directory_bytes(*cache, 1);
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
    // ENOENT means there was no cache, which is the state the caller asked for.
    if (auto removed = data->dir.remove_tree(cache_dir_name); !removed && removed.error() != ENOENT) {
        return Error::io(sandbox_error_text(removed.error()));
    }
    return {};
}

}
