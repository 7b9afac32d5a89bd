#pragma once

#include "db/records.h"
#include "manifest/discovery.h"

#include <string>
#include <vector>

namespace nimbrel {

// The new lists against the stored ones, each difference in the order of the list it comes from.
UpdateDiff update_difference(AppRecord const& stored, InstallPreview const&);

enum class UpdateDecision {
    // The manifest now belongs to another origin: the app has to be installed anew.
    origin_changed,
    // Same hash, no new permission and no host change.
    nothing_new,
    // New permissions or any change of the declared hosts: the user approves in the update view.
    needs_approval,
    // Only dropped permissions or members that widen nothing (name, start URL): applied at once.
    apply_now,
};

struct UpdateVerdict {
    UpdateDecision decision;
    UpdateDiff diff;
};

// What an update check does with a freshly discovered manifest for a stored app. The caller acts
// on it: the pending install and `onUpdateAvailable`, the reconcile, or the pushes.
UpdateVerdict compare_update(AppRecord const& stored, InstallPreview const&);

// The fixed message for an update whose manifest moved to another origin.
inline constexpr std::string_view update_origin_changed_message = "manifest 的 origin 已变化，需卸载后重新安装";

}
