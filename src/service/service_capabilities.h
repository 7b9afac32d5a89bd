#pragma once

#include "audit/audit_log.h"
#include "core/capability.h"
#include "db/store.h"
#include "service/service_launch.h"
#include "service/service_table.h"
#include "util/time.h"

#include <functional>
#include <optional>
#include <string>

namespace nimbrel {

// What the svc.* handlers reach. The bridge's owner builds it once; the handlers run on the main
// thread and hand slow work (hashing the program, starting it) to a worker.
struct ServiceCapabilityContext {
    Store& store;
    AuditLog& audit;
    ServiceTable& services;
    // Runs a job on a worker thread of its own.
    std::function<void(std::function<void()>)> run_on_worker;
    // Thread-safe: brings a start's outcome back to the main thread (a shell event), where
    // `finish_service_start` turns it into the reply.
    std::function<void(CapabilityCall, Result<std::uint16_t>)> post_start_result;
    Clock now;
};

// svc.start: reads the arguments, checks the file is there and reads the stored approval, then on
// a worker reads the program once, compares the approval with that copy and starts the copy.
CapabilityOutcome svc_start(ServiceCapabilityContext&, CapabilityCall const&);
// On the main thread, for the start-result event: the audit record and the page's answer.
Result<Json> finish_service_start(ServiceCapabilityContext&, CapabilityCall const&, Result<std::uint16_t> const&);

CapabilityOutcome svc_stop(ServiceCapabilityContext&, CapabilityCall const&);
CapabilityOutcome svc_status(ServiceCapabilityContext&, CapabilityCall const&);
CapabilityOutcome svc_forget(ServiceCapabilityContext&, CapabilityCall const&);

// The end of svc.install once the user picked `exe` and confirmed the command line: the dialog's
// worker hashed the chosen file (`executable_digest`). Stores the approval, stops a running copy,
// audits, answers.
Result<Json> record_service_install(ServiceCapabilityContext&, std::string const& app_id, ServiceLaunch const&,
    std::string const& exe, std::string const& digest);

// The svc.localhost route of net.fetch: none for other addresses; else the local URL to fetch
// instead, after making 127.0.0.1 at the service's port the app's one approved local host. The
// caller has passed the permission gate for svc.status first.
Result<std::optional<std::string>> route_service_fetch(
    ServiceCapabilityContext&, std::string const& app_id, std::string_view url);

// A service left the running table: the loopback approval its route made goes with it, so the port
// is no longer reachable once another program may listen there. Main thread (the store's).
void forget_service_route(Store&, ServiceEnd const&);

}
