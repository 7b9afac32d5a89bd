#pragma once

#include "capability/sandbox_dir.h"
#include "db/records.h"
#include "util/error.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel {

// A directory grant turned into something usable for the length of one call: the grant, the
// normalised path inside it (empty for the grant's directory itself) and an open handle on the
// grant's directory through which every file operation of the call goes.
struct ResolvedGrant {
    DirGrant grant;
    std::string rel;
    SandboxDir dir;
};

// Resolves the `dir` (grant id) and `rel` members of a capability's argument object against the
// app's own grants. `rel` that is missing, not a text or empty names the grant's directory.
Result<ResolvedGrant> resolve_grant(
    std::span<DirGrant const> app_grants, std::filesystem::path const& data_root, Json const& args);

// The same for arguments the caller already holds as text (store records, for instance).
Result<ResolvedGrant> resolve_grant(std::span<DirGrant const> app_grants, std::filesystem::path const& data_root,
    std::string_view dir, std::optional<std::string_view> rel);

// The failure for a `dir` that is none of the app's grants.
Error ungranted_directory(std::string_view dir);

// Where the grant's directory lies: `host_root` for an external grant, otherwise the Data Root
// joined with `rel_path`, refused when that leaves the Data Root.
Result<std::filesystem::path> grant_base_directory(DirGrant const& grant, std::filesystem::path const& data_root);

// Refuses an empty relative path, for operations that must name something inside the grant.
Result<void> require_rel(std::string_view rel);

// Refuses a grant whose mode is anything but "rw".
Result<void> require_writable(DirGrant const& grant);

}
