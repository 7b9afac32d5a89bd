/*
 * Keeps the single install that awaits the user's decision, hands it out once to the matching app
 * and request, and words the confirmation shown for it.
 */
#include "service/service_install.h"

namespace nimbrel {

Result<void> ServiceInstallSlot::begin(PendingServiceInstall pending)
{
    if (m_pending && m_pending->app_id == pending.app_id) {
        return Error { ErrorCode::ebusy, "已有进行中的扩展安装确认", {}, {} };
    }
    m_pending = std::move(pending);
    return {};
}

std::optional<PendingServiceInstall> ServiceInstallSlot::take_for(
    std::string const& app_id, std::string const& request_id)
{
    if (!m_pending || m_pending->app_id != app_id || m_pending->request_id != request_id) {
        return std::nullopt;
    }
    auto pending = std::move(m_pending);
    // Moving from an optional leaves it engaged, so without the reset the slot would still count
    // as taken and begin would refuse this app's next install.
    m_pending.reset();
    return pending;
}

std::string service_confirmation_text(std::string const& exe, std::vector<std::string> const& args)
{
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        joined += (i ? " " : "") + args[i];
    }
    return "将运行：\n" + exe + "\n\n参数：" + joined + "\n\n只在你亲自选择并确认后才会启动；壳会记住这套参数。";
}

}
