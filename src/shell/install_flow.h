#pragma once

#include "audit/audit_log.h"
#include "config/data_root.h"
#include "db/store.h"
#include "manifest/discovery.h"
#include "panel/dispatcher.h"
#include "shell/shell_event.h"
#include "util/time.h"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// What the install and update flows need of the rest of the shell.
class InstallContext {
public:
    virtual ~InstallContext() = default;
    // Calls `window.nimbrelPanel.<callback>(args…)` in the panel page.
    virtual void push(std::string_view callback, std::initializer_list<Json> args = {}) = 0;
    // Runs a script in the panel page.
    virtual void evaluate_in_panel(std::string const& script) = 0;
    // A new app's grants were written: a running app re-reads them.
    virtual void grants_changed(std::string const& app_id) = 0;
    // An update changed a stored app's permissions: what it revoked ends in the running app; with
    // `hotkeys_granted` the app's kept hotkey bindings are live again.
    virtual void permissions_changed(
        std::string const& app_id, std::vector<std::string> const& revoked, bool hotkeys_granted)
        = 0;
    // Writes the app's desktop launcher again.
    virtual void update_launcher(std::string const& app_id) = 0;
    // What a worker posts its outcome through: still safe to call once the shell has gone.
    virtual std::function<void(ShellEvent)> worker_post() = 0;
};

// The install waiting for the user's approval, if any: a new app, or an update of the installed
// app `target_app` that the user has to re-approve.
struct PendingInstall {
    InstallPreview preview;
    std::optional<std::string> target_app;
};

// The install of a new app and the manifest update of an installed one (main thread): the
// manifest fetches on workers, the pending install, the `install.*` and `apps.check_update`
// commands (install_flow.cpp, update_flow.cpp).
class InstallFlow {
public:
    InstallFlow(Store&, AuditLog&, DataRoot const&, Clock clock, std::string version, InstallContext&);
    // Running fetches stop at their client's next tick; their threads are never waited for.
    ~InstallFlow();
    InstallFlow(InstallFlow const&) = delete;
    InstallFlow& operator=(InstallFlow const&) = delete;

    void register_commands(PanelDispatcher&);
    void handle_manifest_fetched(ManifestFetched const&);
    void handle_update_fetched(UpdateFetched const&);
    std::optional<PendingInstall> const& pending() const { return m_pending; }

private:
    Result<Json> commit(Json const& args);
    // Starts discovery on a worker that posts its outcome.
    void start_discovery(std::string url, std::function<ShellEvent(std::expected<InstallPreview, std::string>)> wrap);
    Result<Json> check_update(Json const& args);
    // Decides what a fresh manifest of an installed app means: nothing, an update applied at
    // once, or the update view with a pending install naming the app.
    void compare_update(std::string const& app_id, InstallPreview const& preview);
    // Brings the stored app in line with the manifest; permissions it drops end at once in a
    // running app. Fails with the reconcile's message.
    Result<void> apply_manifest_update(std::string const& app_id, InstallPreview const& preview,
        std::optional<std::vector<std::string>> const& approved);

    Store& m_store;
    AuditLog& m_audit;
    DataRoot const& m_data_root;
    Clock m_clock;
    std::string m_version;
    InstallContext& m_context;
    std::optional<PendingInstall> m_pending;
    // Set when the flow ends: running fetches stop at their client's next tick.
    std::shared_ptr<std::atomic<bool>> m_cancel { std::make_shared<std::atomic<bool>>(false) };
};

}
