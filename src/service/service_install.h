#pragma once

#include "service/service_launch.h"
#include "util/error.h"

#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// The one svc.install waiting for its dialogs, shell-wide.
struct PendingServiceInstall {
    std::string app_id;
    std::string window_label;
    std::string request_id;
    ServiceLaunch launch;
};

// The pending installation's slot (main thread only): a second request of the same app is refused,
// another app's request replaces the waiting one, whose decision is then ignored.
class ServiceInstallSlot {
public:
    Result<void> begin(PendingServiceInstall);
    // The pending installation when the decision belongs to it (same app and request); it is then
    // gone. Any other decision leaves it in place and gives none.
    std::optional<PendingServiceInstall> take_for(std::string const& app_id, std::string const& request_id);

private:
    std::optional<PendingServiceInstall> m_pending;
};

inline constexpr std::string_view service_picker_title = "选择扩展程序（exe）";
inline constexpr std::string_view service_confirm_title = "确认扩展启动参数";

// The confirmation text: the chosen program and the arguments as the app gave them (placeholders
// kept), joined with single spaces.
std::string service_confirmation_text(std::string const& exe, std::vector<std::string> const& args);

}
