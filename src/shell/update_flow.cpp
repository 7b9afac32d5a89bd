// The manifest update of an installed app: the check on a worker, the comparison with the stored
// app, and the update itself (at once, or after the user re-approved it in the update view).

#include "core/gate.h"
#include "manifest/update_check.h"
#include "panel/channel.h"
#include "panel/dispatcher.h"
#include "shell/install_flow.h"

#include <algorithm>

namespace nimbrel {

namespace {

Json string_array(std::vector<std::string> const& list)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json array = Json::array();
    for (auto const& item : list) {
        array.push_back(item);
    }
    return array;
}

}

// Answers "fetching" as soon as discovery is started; the result arrives later as an UpdateFetched
// event, which handle_update_fetched takes up. An error returned here means that no discovery was
// started.
Result<Json> InstallFlow::check_update(Json const& args)
{
    auto const id = TRY(required_string(args, "app_id"));
    auto const app = m_store.get_app(id);
    if (!app) {
        return Error::io(app.error().message);
    }
    // The outer result tells whether the store could be read, the inner optional whether the app
    // exists.
    if (!*app) {
        return Error { ErrorCode::enoent, "应用不存在", {}, {} };
    }
    m_audit.write("update.check", id, Json::object());
    // The id is captured by value because the callback runs after this call, and its argument, may
    // be gone.
    start_discovery((*app)->start_url, [id](auto outcome) -> ShellEvent {
        return UpdateFetched { id, std::move(outcome) };
    });
    return Json { { "status", "fetching" } };
}

void InstallFlow::handle_update_fetched(UpdateFetched const& fetched)
{
    if (!fetched.outcome) {
        m_context.push("onUpdateError", { fetched.outcome.error() });
        return;
    }
    compare_update(fetched.app_id, *fetched.outcome);
}

void InstallFlow::compare_update(std::string const& app_id, InstallPreview const& preview)
{
    // The app is read again, since it may have been removed or changed while discovery ran. When
    // it is gone, the check ends without telling the panel.
    auto const stored = m_store.get_app(app_id);
    if (!stored || !*stored) {
        return;
    }
    // The namespace is needed: inside the class, the member of the same name hides the free
    // function.
    auto const verdict = nimbrel::compare_update(**stored, preview);
    switch (verdict.decision) {
    case UpdateDecision::origin_changed:
        // The message goes unescaped into a single-quoted script string, so its text must hold no
        // single quote, backslash or line break.
        m_context.evaluate_in_panel("window.nimbrelPanel && window.nimbrelPanel.onUpdateError('"
            + std::string(update_origin_changed_message) + "');");
        return;
    case UpdateDecision::nothing_new:
        m_context.push("onUpdateNone");
        return;
    case UpdateDecision::needs_approval: {
        auto granted = m_store.list_permissions(app_id);
        std::vector<std::string> const grants = granted ? std::move(*granted) : std::vector<std::string> {};
        // Nothing is written to the store on this path yet; the preview is kept with the app id
        // until the user decides, replacing one already pending.
        m_pending = PendingInstall { preview, app_id };
        m_context.push(
            "onUpdateAvailable", { Json::parse(preview_json(preview, verdict.diff)), app_id, string_array(grants) });
        return;
    }
    case UpdateDecision::apply_now:
        if (auto applied = apply_manifest_update(app_id, preview, std::nullopt); !applied) {
            m_context.push("onUpdateError", { applied.error().message });
            return;
        }
        m_context.push("onUpdated");
        return;
    }
}

// An empty `approved` means the update is applied without the user having been asked, as
// compare_update does for apply_now.
Result<void> InstallFlow::apply_manifest_update(
    std::string const& app_id, InstallPreview const& preview, std::optional<std::vector<std::string>> const& approved)
{
    // Must be read before the reconcile, which changes the grants this list is compared with.
    auto const before = m_store.list_permissions(app_id);
    AppRecord const updated { .app_id = app_id,
        .origin = preview.origin,
        .start_url = preview.start_url,
        .name = preview.name,
        .icon_path = std::nullopt,
        .manifest_snapshot = preview.manifest_text,
        .manifest_hash = preview.manifest_hash,
        .declared_perms = preview.declared_perms,
        .declared_hosts = preview.net_hosts,
        .created_at = 0 };
    auto const reconciled = reconcile_after_update(m_store, m_audit, updated, approved);

    // Whatever the reconcile revoked before it ended, also after a store error, ends in the
    // running app now.
    std::vector<std::string> revoked;
    bool hotkeys_granted = false;
    // With {a, b} before and {b, hotkey.global} after, revoked is {a} and hotkeys_granted is true.
    // If either read fails, revoked stays empty and the flag false.
    if (auto const after = m_store.list_permissions(app_id); before && after) {
        for (auto const& perm : *before) {
            if (std::ranges::find(*after, perm) == after->end()) {
                revoked.push_back(perm);
            }
        }
        hotkeys_granted = std::ranges::find(*before, "hotkey.global") == before->end()
            && std::ranges::find(*after, "hotkey.global") != after->end();
    }
    m_context.permissions_changed(app_id, revoked, hotkeys_granted);
    if (!reconciled) {
        return reconciled.error();
    }
    // Reached only when the reconcile succeeded.
    m_context.update_launcher(app_id);
    return {};
}

}
