/*
 * Starts, stops, reports and forgets an app's local services, records their installs and redirects
 * service addresses to the loopback port. An install stores a hash that a later start must match.
 * A start answers in two steps: a worker loads and launches the program, then the posted outcome
 * reaches finish_service_start, which audits and replies. A fetch is routed only while the service
 * is in the running table, and it moves the app's loopback approval to the current port.
 */
#include "service/service_capabilities.h"

#include "util/json.h"

#include <filesystem>
#include <system_error>

namespace nimbrel {

namespace {

Json failure_detail(Error const& error)
{
    return { { "ok", false }, { "code", error_code_text(error.code) }, { "message", error.message } };
}

// The path itself, not a link's target.
bool is_plain_file(std::string const& path)
{
    // The error_code overload keeps a missing or unreadable path from throwing; the type is then
    // not regular, so the answer is false.
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::regular;
}

std::string base_url(std::string const& id)
{
    return "https://svc.localhost/" + id;
}

}

CapabilityOutcome svc_start(ServiceCapabilityContext& context, CapabilityCall const& call)
{
    auto read = read_service_start(call.args);
    if (!read) {
        return read.error();
    }
    auto [launch, exe] = std::move(*read);
    if (!is_plain_file(exe)) {
        return Error { ErrorCode::enoent, std::string(service_missing_exe_message), {}, {} };
    }
    auto stored = context.store.approved_spec_hash(call.app_id, launch.id);
    if (!stored) {
        return Error::io(stored.error().message);
    }
    // Two layers: the outer result says whether the store could be read, the inner optional
    // whether an approval exists. Without one, no work reaches the worker.
    if (!*stored) {
        return Error { ErrorCode::eperm, std::string(service_changed_message), {}, {} };
    }
    // Reading and hashing the program may take a moment: it happens on the worker, right before
    // the start.
    context.run_on_worker(
        [&services = context.services, post = context.post_start_result, call, launch, exe, hash = **stored] {
            // Read once: every attempt runs this copy, whatever happens to the file meanwhile.
            auto program = load_approved_program(hash, exe, launch);
            if (!program) {
                post(call, program.error());
                return;
            }
            // Success and failure both travel back through post, because the audit record and the
            // reply are made on the main thread.
            post(call, services.start(call.app_id, exe, *program, launch));
        });
    // The job holds its own copies of the call, launch data, path and hash, since it may outlive
    // this function; the service table is held by reference and must outlive the job.
    return AnswersLater {};
}

Result<Json> finish_service_start(
    ServiceCapabilityContext& context, CapabilityCall const& call, Result<std::uint16_t> const& started)
{
    if (!started) {
        context.audit.write("svc.start", call.app_id, failure_detail(started.error()));
        return started.error();
    }
    context.audit.write("svc.start", call.app_id, { { "ok", true } });
    auto id = call.args.value("id", std::string());
    return Json { { "running", true }, { "baseUrl", base_url(id) } };
}

CapabilityOutcome svc_stop(ServiceCapabilityContext& context, CapabilityCall const& call)
{
    auto id = read_service_id(call.args);
    if (!id) {
        return id.error();
    }
    bool stopped = context.services.stop(call.app_id, *id);
    // Stopping a service that is not running is still a successful call; `stopped` tells the two
    // cases apart in both the audit and the answer.
    context.audit.write("svc.stop", call.app_id, { { "id", *id }, { "stopped", stopped } });
    return Json { { "running", false }, { "stopped", stopped } };
}

CapabilityOutcome svc_status(ServiceCapabilityContext& context, CapabilityCall const& call)
{
    auto id = read_service_id(call.args);
    if (!id) {
        return id.error();
    }
    auto stored = context.store.approved_spec_hash(call.app_id, *id);
    if (!stored) {
        return Error::io(stored.error().message);
    }
    bool running = context.services.lookup(call.app_id, *id).has_value();
    // `installed` means only that an approval is stored; the program file is not looked at here.
    return Json { { "installed", stored->has_value() }, { "running", running } };
}

CapabilityOutcome svc_forget(ServiceCapabilityContext& context, CapabilityCall const& call)
{
    auto id = read_service_id(call.args);
    if (!id) {
        return id.error();
    }
    // Stopped before the approval goes, so a store failure below cannot skip the stop. The result
    // is ignored because the service need not be running.
    context.services.stop(call.app_id, *id);
    auto forgotten = context.store.forget_service(call.app_id, *id);
    if (!forgotten) {
        return Error::io(forgotten.error().message);
    }
    context.audit.write("svc.forget", call.app_id, { { "id", *id } });
    return Json { { "forgotten", true } };
}

Result<Json> record_service_install(ServiceCapabilityContext& context, std::string const& app_id,
    ServiceLaunch const& launch, std::string const& exe, std::string const& digest)
{
    auto stored = context.store.approve_service({
        .app_id = app_id,
        .service_id = launch.id,
        .spec_hash = service_approval_hash(exe, launch.args, launch.health, digest),
        .approved_at = context.now(),
    });
    if (!stored) {
        return Error::io(stored.error().message);
    }
    // Comes after the approval is stored, so a failed write leaves a running copy alone; after a
    // successful one, the copy started under the earlier approval must not carry on.
    context.services.stop(app_id, launch.id);
    context.audit.write("svc.install", app_id, { { "id", launch.id }, { "exe", exe } });
    return Json { { "cancelled", false }, { "id", launch.id }, { "exe", exe }, { "installed", true } };
}

Result<std::optional<std::string>> route_service_fetch(
    ServiceCapabilityContext& context, std::string const& app_id, std::string_view url)
{
    auto route = service_route_of(url);
    if (!route) {
        // An empty optional is a success: the address is no service route, and the caller keeps
        // its own URL.
        return std::optional<std::string>();
    }
    auto port = context.services.lookup(app_id, route->id);
    if (!port) {
        return Error { ErrorCode::enoent, "扩展未启动：请先调用 svc.start", {}, {} };
    }
    auto hosts = context.store.list_hosts(app_id);
    if (!hosts) {
        return Error::io(hosts.error().message);
    }
    // Loopback approvals go whatever their port or scheme, since a restarted service may listen
    // elsewhere: with 5001 approved before and the service now on 5002, only 5002 is left after
    // approve_host below.
    for (auto const& host : *hosts) {
        if (host.host == "127.0.0.1") {
            auto revoked = context.store.revoke_host(app_id, host.host, host.port, host.scheme);
            if (!revoked) {
                return Error::io(revoked.error().message);
            }
        }
    }
    // Noted first: the approval lives only as long as the service (see `forget_service_route`).
    auto noted = context.store.note_service_route_host(app_id, *port);
    if (!noted) {
        return Error::io(noted.error().message);
    }
    auto approved = context.store.approve_host({ app_id, "127.0.0.1", *port, "http", context.now() });
    if (!approved) {
        return Error::io(approved.error().message);
    }
    return std::optional<std::string>("http://127.0.0.1:" + std::to_string(*port) + route->tail);
}

void forget_service_route(Store& store, ServiceEnd const& end)
{
    // A failure leaves the note for the next start-up's clean-up.
    (void)store.drop_service_route_host(end.app_id, end.port);
}

}
