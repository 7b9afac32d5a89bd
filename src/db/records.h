/*
 * Plain value types that carry rows between the store and its callers; nothing here validates or
 * touches the database. Optional fields match the columns that accept NULL, so an absent value
 * stays distinct from zero or an empty string. The row readers fill records with designated
 * initializers, which C++ accepts only in declaration order, so moving a field here means moving
 * it in its reader too.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// Records mirror the tables of shell.db column for column, in declaration order.

struct AppRecord {
    std::string app_id;
    std::string origin;
    std::string start_url;
    std::string name;
    std::optional<std::string> icon_path;
    std::string manifest_snapshot;
    std::string manifest_hash;
    // Stored as JSON arrays of strings; a column that does not parse as one reads as empty.
    std::vector<std::string> declared_perms;
    std::vector<std::string> declared_hosts;
    std::int64_t created_at { 0 };
};

// A row with `root_kind` "external" is looked up by its `host_root`; "data_root" is the default
// here and in the table.
struct DirGrant {
    std::string grant_id;
    std::string app_id;
    std::string label;
    std::string rel_path;
    std::string mode;
    std::string source;
    std::string root_kind { "data_root" };
    std::optional<std::string> host_root;
};

struct WindowPrefs {
    std::string app_id;
    std::int32_t width { 0 };
    std::int32_t height { 0 };
    // x and y may be absent, which is not the same as a position of 0.
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    bool topmost { false };
    bool frameless { false };
};

// Keyed by app and name together, so one app can hold several overlays. The defaults below repeat
// the column defaults of overlay_prefs and should change with them.
struct OverlayPrefs {
    std::string app_id;
    std::string name;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::int32_t width { 480 };
    std::int32_t height { 160 };
    bool topmost { false };
    bool click_through { false };
    bool visible { true };
};

struct MediaHandle {
    std::string media_id;
    std::string app_id;
    std::string grant_id;
    std::string rel_path;
    std::string mime;
    std::int64_t size { 0 };
    std::int64_t created_at { 0 };
    std::int64_t expires_at { 0 };
};

// A unique index allows one binding per accelerator within an app; two different apps may both
// store the same accelerator.
struct HotkeyBinding {
    std::string binding_id;
    std::string app_id;
    std::string accelerator;
    std::string action;
    std::optional<std::string> title;
    bool enabled { true };
};

struct NetHost {
    std::string app_id;
    std::string host;
    std::int64_t port { 0 };
    std::string scheme;
    std::int64_t approved_at { 0 };
};

struct DownloadRecord {
    std::string download_id;
    std::string app_id;
    std::string grant_id;
    std::string rel_path;
    // While this is set and the status is paused, interrupted or failed, the record can be offered
    // for resuming.
    std::optional<std::string> tmp_rel;
    std::string url_host;
    std::string url_path;
    // One of the strings in `download_status`; the queries compare against the same words as SQL
    // literals.
    std::string status;
    std::optional<std::string> kind;
    std::optional<std::string> mime;
    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
    std::optional<std::string> error;
    std::int64_t resume_from { 0 };
    std::optional<std::int64_t> total_size;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::int64_t created_at { 0 };
    std::optional<std::int64_t> finished_at;
};

struct NetType {
    std::string app_id;
    std::string kind;
    std::int64_t approved_at { 0 };
};

// The key is app and service, so an app has at most one approved `spec_hash` for each service.
struct SvcApproval {
    std::string app_id;
    std::string service_id;
    std::string spec_hash;
    std::int64_t approved_at { 0 };
};

}
