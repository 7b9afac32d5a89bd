/*
 * Compares a stored app with a newly discovered manifest and picks how the update proceeds. The
 * origin is tested first; after that one difference of the permission and host lists both drives
 * the decision and is returned with it.
 */
#include "manifest/update_check.h"

#include <algorithm>

namespace nimbrel {

namespace {

// Keeps order and repeats: {a, b, b} against {a} gives {b, b}.
std::vector<std::string> missing_from(std::vector<std::string> const& list, std::vector<std::string> const& other)
{
    std::vector<std::string> missing;
    for (auto const& item : list) {
        if (std::ranges::find(other, item) == other.end()) {
            missing.push_back(item);
        }
    }
    return missing;
}

}

UpdateDiff update_difference(AppRecord const& stored, InstallPreview const& preview)
{
    return {
        .added_perms = missing_from(preview.declared_perms, stored.declared_perms),
        .removed_perms = missing_from(stored.declared_perms, preview.declared_perms),
        .added_hosts = missing_from(preview.net_hosts, stored.declared_hosts),
        .removed_hosts = missing_from(stored.declared_hosts, preview.net_hosts),
    };
}

UpdateVerdict compare_update(AppRecord const& stored, InstallPreview const& preview)
{
    if (preview.origin != stored.origin) {
        return { UpdateDecision::origin_changed, {} };
    }
    auto diff = update_difference(stored, preview);
    if (diff.added_hosts.empty() && preview.manifest_hash == stored.manifest_hash && diff.removed_hosts.empty()
        && diff.added_perms.empty()) {
        return { UpdateDecision::nothing_new, std::move(diff) };
    }
    // Dropped permissions are left out of this test, so with a changed hash and nothing else they
    // reach apply_now.
    if (!diff.added_perms.empty() || !diff.added_hosts.empty() || !diff.removed_hosts.empty()) {
        return { UpdateDecision::needs_approval, std::move(diff) };
    }
    return { UpdateDecision::apply_now, std::move(diff) };
}

}
