// The network capabilities in the running shell: their context is the shell's store, audit log,
// event loop, reply and event delivery, dialogs and panel pushes.

#include "panel/channel.h"
#include "shell/shell.h"

#include <algorithm>

namespace nimbrel {

namespace {

// Losing any of these ends the app's running downloads.
constexpr std::string_view download_permissions[]
    = { "net.fetch", "net.download", "fs.dir.request", "fs.dir.external" };

// Returns the app's granted permissions that matter to downloads, in table order. A failed read
// gives an empty list, which the refresh handler in register_net takes as a loss, so downloads end
// when the grants cannot be read.
std::vector<std::string> held_download_permissions(Store& store, std::string_view app_id)
{
    std::vector<std::string> held;
    auto granted = store.list_permissions(app_id);
    if (!granted) {
        return held;
    }
    for (auto perm : download_permissions) {
        if (std::ranges::find(*granted, perm) != granted->end()) {
            held.emplace_back(perm);
        }
    }
    return held;
}

}

void Shell::register_net()
{
    NetContext context;
    context.store = &m_store;
    context.audit = &m_audit;
    context.data_root = m_data_root.path();
    // Fetch workers are not waited for and may post after the shell has gone.
    context.post = [post = worker_post()](std::function<void()> task) { post(MainThreadTask { std::move(task) }); };
    context.reply = [this](std::string const& app_id, std::string const& label, std::string const& request_id,
                        Result<Json> const& answer) { m_runtime->deliver_reply(app_id, label, request_id, answer); };
    context.download_event = [this](std::string const& app_id, std::string const& label, Json const& payload) {
        m_runtime->deliver_event(app_id, label, "download", payload, label);
    };
    context.confirm = [this](std::string const& title, std::string const& body, std::function<void(bool)> done) {
        m_platform.confirm(title, body, std::move(done));
    };
    context.panel_downloads_changed = [this] { evaluate_in_panel(push_downloads_script()); };
    context.panel_changed = [this] { push("refresh"); };
    context.now_ms = [this] { return now(); };
    context.monotonic_ms = m_options.monotonic;
    context.report = [this](std::string const& line) { err() << line << "\n"; };
    context.route_service
        = [this](std::string const& app_id, std::string_view url) -> Result<std::optional<std::string>> {
        // Looked up on each call, so the route may be set after register_net has run.
        if (!m_service_route) {
            return Error { ErrorCode::enoent, "扩展未启动：请先调用 svc.start", {}, {} };
        }
        return m_service_route(app_id, url);
    };
    // Must exist before the registration below, which takes a reference to it.
    m_net = std::make_unique<NetCapabilities>(std::move(context));
    register_net_capabilities(
        [this](
            std::string name, CapabilityHandler handler) { m_runtime->capabilities().add(name, std::move(handler)); },
        *m_net);
    register_download_commands();

    // Records what the app holds when it opens, the baseline that the first grant refresh is
    // compared with.
    m_runtime->on_app_opened(
        [this](std::string const& app_id) { m_net_permissions[app_id] = held_download_permissions(m_store, app_id); });
    m_runtime->on_app_closing([this](std::string const& app_id) {
        m_net->cancel_app_downloads(app_id);
        m_net->forget_app(app_id);
        m_net_permissions.erase(app_id);
    });
    m_runtime->on_grants_refreshed([this](std::string const& app_id) {
        auto held = held_download_permissions(m_store, app_id);
        // An app without a baseline gets an empty one here; nothing can then be missing from it,
        // and only net.download decides.
        auto& before = m_net_permissions[app_id];
        // Going from net.fetch and net.download to net.download alone is a loss. Gaining
        // fs.dir.request is not. Lacking net.download counts as a loss even if the baseline never
        // had it.
        bool lost = std::ranges::find(held, "net.download") == held.end()
            || std::ranges::any_of(
                before, [&](auto const& perm) { return std::ranges::find(held, perm) == held.end(); });
        // Replaced only after the comparison, since `before` refers to the stored entry. The next
        // refresh is then measured against this one.
        before = std::move(held);
        if (lost) {
            m_net->cancel_app_downloads(app_id);
        } else {
            // No permission name was lost, but the grants were refreshed, so running downloads are
            // checked again instead of being cancelled outright.
            m_net->recheck_download_grants(app_id);
        }
    });
}

}
