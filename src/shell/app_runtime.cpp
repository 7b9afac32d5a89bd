#include "shell/app_runtime.h"

namespace nimbrel {

AppRuntime::AppRuntime(Platform& platform, Store& store, std::shared_ptr<AuditLog> audit, DataRoot const& data_root,
    Clock clock, Clock monotonic, AppRuntimeContext& context)
    : m_platform(platform)
    , m_store(store)
    , m_audit_owner(std::move(audit))
    , m_audit(*m_audit_owner)
    , m_data_root(data_root)
    , m_clock(std::move(clock))
    , m_monotonic(std::move(monotonic))
    , m_context(context)
{
    // sys.info, fs.*, fs.dir.* and media.* run on the main thread's store and audit log.
    register_file_capabilities();
    m_capabilities.add(
        "ev.publish", [this](CapabilityCall const& call) { return ev_publish(call); }, CallbackSafe::yes);
    m_capabilities.add("win.chrome", [this](CapabilityCall const& call) { return win_chrome(call); });
}

AppRuntime::~AppRuntime()
{
    // Nothing here waits for a worker: a running file call finishes and records itself on its own
    // thread, and finds the shell gone when it posts.
    m_alive.reset();
    for (auto& [app_id, slot] : m_file_workers) {
        slot.worker->let_go();
    }
    m_file_workers.clear();
}

}
