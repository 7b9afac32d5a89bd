#pragma once

#include "build_info/build_info.h"
#include "platform/tray.h"
#include "util/json.h"

#include <filesystem>
#include <string>

namespace nimbrel {

// The paths and state the about record reports besides the build.
struct AboutContext {
    std::filesystem::path data_root;
    std::filesystem::path config_file;
    std::filesystem::path audit_dir;
    bool autostart { false };
    // Who shows the tray icon; `none` tells the user why there is no icon.
    TrayHost tray { TrayHost::notification_area };
};

// The tray host as the about record and the diagnostics name it.
std::string_view tray_host_name(TrayHost);

// The about record shown by the panel and answered by shell.info.
Json about_record(BuildInfo const&, AboutContext const&);

// The plain-text block the user copies into a bug report.
std::string diagnostics_text(BuildInfo const&, AboutContext const&);

// The bridge capabilities with the version that introduced each, in the order pages know them.
Json capability_list();

// The operating system and architecture the build runs on, as the diagnostics name them.
std::string_view os_name();
std::string_view arch_name();

}
