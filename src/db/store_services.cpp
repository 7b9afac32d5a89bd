/*
 * Stores service approvals with the spec hash that was approved, and keeps notes in the meta table
 * about local hosts opened for service routes. The notes let drop_all_service_route_hosts find and
 * revoke those hosts later without touching other approvals in net_hosts. Adding a note does not
 * approve a host, which is a separate call. Everything that writes asserts that it runs on
 * m_thread.
 */
#include "db/store.h"
#include "db/store_rows.h"

#include <charconv>

namespace nimbrel {

// A service has one approved hash per app: approving a new spec overwrites the old hash, which
// then no longer matches.
Result<void> Store::approve_service(SvcApproval const& approval)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO svc_approvals (app_id, service_id, spec_hash, approved_at) VALUES (?1, ?2, "
                              "?3, ?4) ON CONFLICT(app_id, service_id) DO UPDATE SET spec_hash = excluded.spec_hash, "
                              "approved_at = excluded.approved_at"));
    s.bind(1, approval.app_id).bind(2, approval.service_id).bind(3, approval.spec_hash).bind(4, approval.approved_at);
    return s.run();
}

Result<std::optional<std::string>> Store::approved_spec_hash(std::string_view app_id, std::string_view service_id)
{
    auto s = TRY(m_db.prepare("SELECT spec_hash FROM svc_approvals WHERE app_id = ?1 AND service_id = ?2"));
    s.bind(1, app_id).bind(2, service_id);
    return store_rows::one(s, [](Statement& row) { return row.text(0); });
}

Result<std::vector<SvcApproval>> Store::list_service_approvals(std::string_view app_id)
{
    auto s = TRY(m_db.prepare(
        "SELECT service_id, spec_hash, approved_at FROM svc_approvals WHERE app_id = ?1 ORDER BY service_id"));
    s.bind(1, app_id);
    // The query leaves out app_id, so the reader fills it from this copy. Capturing by reference
    // works because all() finishes before owner goes away.
    std::string owner(app_id);
    return store_rows::all(s, [&owner](Statement& row) {
        return SvcApproval {
            .app_id = owner,
            .service_id = row.text(0),
            .spec_hash = row.text(1),
            .approved_at = row.int64(2),
        };
    });
}

Result<void> Store::forget_service(std::string_view app_id, std::string_view service_id)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("DELETE FROM svc_approvals WHERE app_id = ?1 AND service_id = ?2"));
    s.bind(1, app_id).bind(2, service_id);
    return s.run();
}

namespace {

constexpr std::string_view route_note_prefix = "svc_route_host/";

// App "notes" on port 8080 gives "svc_route_host/notes/8080". The port comes last so that it can
// be cut off at the final slash.
std::string route_note_key(std::string_view app_id, std::int64_t port)
{
    return std::string(route_note_prefix) + std::string(app_id) + "/" + std::to_string(port);
}

}

// The key already holds both app and port, so a repeated note has nothing to update.
Result<void> Store::note_service_route_host(std::string_view app_id, std::int64_t port)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING"));
    s.bind(1, route_note_key(app_id, port)).bind(2, app_id);
    return s.run();
}

Result<void> Store::drop_service_route_host(std::string_view app_id, std::int64_t port)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    // Revoke before deleting the note: if the revoke fails, the note remains and a later call can
    // try again.
    TRY(revoke_host(app_id, "127.0.0.1", port, "http"));
    auto s = TRY(m_db.prepare("DELETE FROM meta WHERE key = ?1"));
    s.bind(1, route_note_key(app_id, port));
    return s.run();
}

Result<void> Store::drop_all_service_route_hosts()
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    // An exact prefix comparison is used because LIKE would treat the underscores in the prefix as
    // wildcards.
    auto s = TRY(m_db.prepare("SELECT key, value FROM meta WHERE substr(key, 1, ?1) = ?2"));
    s.bind(1, static_cast<std::int64_t>(route_note_prefix.size())).bind(2, route_note_prefix);
    // All notes are read into memory first, since the loop deletes from the same table.
    auto notes = TRY(store_rows::all(s, [](Statement& row) { return std::pair { row.text(0), row.text(1) }; }));
    for (auto const& [key, app_id] : notes) {
        // Cutting at the last slash works even if the app id contains one.
        auto port_text = key.substr(key.rfind('/') + 1);
        std::int64_t port = 0;
        auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The whole text must be a number from 1 to 65535. Something like "80x" or "70000" names
        // no usable host, so only its note is removed.
        if (error == std::errc() && end == port_text.data() + port_text.size() && port > 0 && port < 65536) {
            TRY(drop_service_route_host(app_id, port));
        } else {
            auto drop = TRY(m_db.prepare("DELETE FROM meta WHERE key = ?1"));
            drop.bind(1, key);
            TRY(drop.run());
        }
    }
    return {};
}

}
