#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace nimbrel {

// One permission an app can hold. Baseline ones are granted at install and cannot be revoked.
struct PermissionInfo {
    std::string_view name;
    bool baseline;
    std::string_view family;
    std::string_view description;
};

struct FamilyInfo {
    std::string_view id;
    std::string_view label;
};

// One capability a page can call, with the bridge version that introduced it and the permission
// it needs (empty for none).
struct CapabilityInfo {
    std::string_view name;
    std::string_view since;
    std::string_view permission;
};

// Every known permission, baseline ones first: the order of every list that shows them all.
std::span<PermissionInfo const> permission_table();
std::span<FamilyInfo const> family_table();
// Every capability, in the order `sys.info` reports them.
std::span<CapabilityInfo const> capability_table();

PermissionInfo const* find_permission(std::string_view name);
CapabilityInfo const* find_capability(std::string_view name);

// "other" for names outside the table.
std::string_view permission_family(std::string_view permission);
// The label of a family id; the label of "other" for unknown ids.
std::string_view family_label(std::string_view family);
std::optional<std::string_view> permission_description(std::string_view permission);
bool is_baseline_permission(std::string_view permission);

}
