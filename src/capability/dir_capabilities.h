#pragma once

#include "capability/file_capabilities.h"
#include "db/records.h"
#include "util/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

struct SharedGrant {
    DirGrant grant;
    // False when the app already had a grant with that label (nothing was created).
    bool created { false };
};

// The app's grant labelled `name`, or a new "rw"/"ro" grant on `shared/<name>` under the Data Root
// (the directory is created, through the Data Root's handle, when missing). `name` must have
// passed `validate_dir_name`. Writes no audit record: each caller words its own.
Result<SharedGrant> create_shared_grant(
    Store&, std::filesystem::path const& data_root, std::string_view app_id, std::string_view name, std::string_view mode);

Result<Json> fs_dir_request(FileContext&, Json const& args);

// The one folder selection that waits for the user.
struct FolderPickRequest {
    std::string app_id;
    std::string window_label;
    std::string request_id;
    std::string mode;
    std::string label;
};

inline constexpr std::string_view folder_pick_title = "选择要授权给应用的文件夹";

// The first half of `fs.dir.pick`: checks the call against the pending selection (`EBUSY` when
// it is the same app's) and reads its arguments. On success the caller stores the returned
// record as the pending selection, shows the folder dialog and answers later.
Result<FolderPickRequest> begin_folder_pick(
    std::optional<FolderPickRequest> const& pending, CapabilityCall const& call);

// The second half, on the main thread once the dialog has closed: `folder` is none when the user
// cancelled; `window_open` tells whether the requesting window still exists. The answer (or error)
// is the reply to the waiting call. The picked folder is recorded by its real path, so the same
// folder reached through another path or a link is the same grant.
Result<Json> finish_folder_pick(
    FileContext&, FolderPickRequest const&, std::optional<std::filesystem::path> const& folder, bool window_open);

}
