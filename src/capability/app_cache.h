#pragma once

#include "util/error.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace nimbrel {

// An app's cache lives in apps/<app_id>/data/cache; it is reached through the app's data
// directory opened beneath the Data Root, so a link planted on the way leads nowhere.
inline constexpr int cache_depth_limit = 12;

// The bytes of the regular files below the cache directory. Directories down to the limit below
// it are entered (deeper ones count 0); a directory that cannot be read and every link count 0; a
// missing cache directory is 0.
std::int64_t cache_usage(std::filesystem::path const& data_root, std::string_view app_id);

// Deletes the cache directory with everything in it; links are removed, never followed. A missing
// cache (or data directory) is success; any other failure carries the system's text.
Result<void> clear_cache(std::filesystem::path const& data_root, std::string_view app_id);

}
