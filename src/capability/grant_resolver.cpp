#include "capability/grant_resolver.h"

#include "util/path_rules.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace nimbrel {

namespace {

Error stale_external(std::string message)
{
    return { ErrorCode::enoent, std::move(message), Json { { "grant_stale", true } }, {} };
}

// Path components with the "." and empty entries that carry no meaning dropped, so that
// "/data/./x/" and "/data/x" compare equal.
std::vector<std::filesystem::path> meaningful_components(std::filesystem::path const& path)
{
    std::vector<std::filesystem::path> parts;
    for (auto const& part : path) {
        if (part.empty() || part == ".") {
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

bool stays_below(std::filesystem::path const& base, std::filesystem::path const& root)
{
    auto base_parts = meaningful_components(base);
    auto root_parts = meaningful_components(root);
    if (base_parts.size() < root_parts.size()) {
        return false;
    }
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        if (base_parts[i] != root_parts[i]) {
            return false;
        }
    }
    // A ".." after the Data Root's own components would climb back out of it while the textual
    // prefix still matches.
    for (std::size_t i = root_parts.size(); i < base_parts.size(); ++i) {
        if (base_parts[i] == "..") {
            return false;
        }
    }
    return true;
}

Result<std::string> normalized_rel(std::optional<std::string_view> rel)
{
    if (!rel || rel->empty()) {
        return std::string {};
    }
    auto normalized = normalize_rel_path(*rel);
    if (!normalized) {
        return Error::invalid(normalized.error());
    }
    return std::move(*normalized);
}

bool is_external(DirGrant const& grant)
{
    return grant.root_kind == "external";
}

Error open_failure(DirGrant const& grant, int error, bool missing)
{
    if (missing) {
        if (is_external(grant)) {
            return stale_external("外部目录不存在或不可访问（可能已移动/改名）");
        }
        return Error { ErrorCode::enoent, "授权目录不存在: " + grant.rel_path, {}, {} };
    }
    return Error::io("打开授权目录失败: " + std::string(std::strerror(error)));
}

// A picked folder is opened by its path, but a folder that was replaced by a link since it was
// picked is not followed.
Result<SandboxDir> open_external_base(DirGrant const& grant, std::filesystem::path const& base)
{
    auto opened = SandboxDir::open_path(base, FollowLast::no);
    if (opened) {
        return std::move(*opened);
    }
    int error = opened.error();
    bool missing = error == ENOENT || error == ELOOP;
    if (error == ENOTDIR) {
        // ENOTDIR covers both "the base is a file" and "a parent of the base is a file" (and, with
        // no link followed, a link); only a plain file at the base itself is an open failure.
        std::error_code ec;
        auto status = std::filesystem::symlink_status(base, ec);
        missing = ec || !std::filesystem::exists(status) || std::filesystem::is_symlink(status);
    }
    return open_failure(grant, error, missing);
}

// A Data Root grant's directory is opened beneath the Data Root with no link at any component:
// not one planted in its place or on the way, not even one that stays inside the Data Root
// (another app's data, or the Data Root itself with the shell's database).
Result<SandboxDir> open_data_root_base(DirGrant const& grant, std::filesystem::path const& data_root)
{
    auto root = SandboxDir::open_path(data_root, FollowLast::yes);
    if (!root) {
        int error = root.error();
        return open_failure(grant, error, error == ENOENT || error == ENOTDIR);
    }
    Error const outside { ErrorCode::eperm, "授权路径越出 Data Root", {}, {} };
    std::vector<std::string> parts;
    std::string rel_text;
    for (auto const& part : meaningful_components(grant.rel_path)) {
        parts.push_back(part.string());
        rel_text += rel_text.empty() ? part.string() : "/" + part.string();
    }
    auto opened = root->open_dir_unlinked(rel_text);
    if (opened) {
        return std::move(*opened);
    }
    int error = opened.error();
    if (error == EXDEV || error == ELOOP) {
        return outside;
    }
    bool missing = error == ENOENT;
    if (error == ENOTDIR) {
        // A link or a file on the way, or a file at the base. Looked at in order, so no link is
        // followed: a link anywhere is refused, a file on the way means the directory is not there,
        // and only a file at the base itself is an open failure.
        std::string prefix;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            prefix += prefix.empty() ? parts[i] : "/" + parts[i];
            auto st = root->lstat(prefix);
            if (!st) {
                missing = true;
                break;
            }
            if (st->kind == os::EntryKind::symlink) {
                return outside;
            }
            if (!st->is_directory()) {
                missing = i + 1 < parts.size();
                break;
            }
        }
    }
    return open_failure(grant, error, missing);
}

}

Result<std::filesystem::path> grant_base_directory(DirGrant const& grant, std::filesystem::path const& data_root)
{
    if (is_external(grant)) {
        if (!grant.host_root || grant.host_root->empty()) {
            return stale_external("外部目录授权缺少路径");
        }
        return std::filesystem::path(*grant.host_root);
    }
    // An absolute rel_path replaces the Data Root in the join and is refused just below.
    auto base = data_root / grant.rel_path;
    if (!stays_below(base, data_root)) {
        return Error { ErrorCode::eperm, "授权路径越出 Data Root", {}, {} };
    }
    return base;
}

Error ungranted_directory(std::string_view dir)
{
    return Error { ErrorCode::eperm, "未授权目录: " + std::string(dir), {}, {} };
}

Result<ResolvedGrant> resolve_grant(std::span<DirGrant const> app_grants, std::filesystem::path const& data_root,
    std::string_view dir, std::optional<std::string_view> rel)
{
    DirGrant const* found = nullptr;
    for (auto const& grant : app_grants) {
        if (grant.grant_id == dir) {
            found = &grant;
            break;
        }
    }
    if (found == nullptr) {
        return ungranted_directory(dir);
    }
    auto normalized = TRY(normalized_rel(rel));
    auto base = TRY(grant_base_directory(*found, data_root));
    auto handle = TRY(is_external(*found) ? open_external_base(*found, base) : open_data_root_base(*found, data_root));
    return ResolvedGrant { *found, std::move(normalized), std::move(handle) };
}

Result<ResolvedGrant> resolve_grant(
    std::span<DirGrant const> app_grants, std::filesystem::path const& data_root, Json const& args)
{
    auto dir = args.find("dir");
    if (dir == args.end() || !dir->is_string()) {
        return Error::invalid("缺少 dir（目录授权的 grant_id）");
    }
    std::optional<std::string_view> rel;
    if (auto it = args.find("rel"); it != args.end() && it->is_string()) {
        rel = it->get_ref<std::string const&>();
    }
    return resolve_grant(app_grants, data_root, dir->get_ref<std::string const&>(), rel);
}

Result<void> require_rel(std::string_view rel)
{
    if (rel.empty()) {
        return Error::invalid("缺少 rel（该能力不允许作用于授权根）");
    }
    return {};
}

Result<void> require_writable(DirGrant const& grant)
{
    if (grant.mode != "rw") {
        return Error { ErrorCode::erofs, "该目录为只读授权", {}, {} };
    }
    return {};
}

}
