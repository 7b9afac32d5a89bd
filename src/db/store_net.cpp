/*
 * Records which network hosts and which kinds of access each app has been approved for, in
 * net_hosts and net_types. Approving is an upsert, so repeating it refreshes the time and adds no
 * second row, while revoking deletes the row with the same key. Changes assert that they run on
 * m_thread. The service route code also calls revoke_host to withdraw its local hosts.
 */
#include "db/store.h"
#include "db/store_rows.h"

namespace nimbrel {

namespace {

NetHost read_host(Statement& s)
{
    return {
        .app_id = s.text(0),
        .host = s.text(1),
        .port = s.int64(2),
        .scheme = s.text(3),
        .approved_at = s.int64(4),
    };
}

NetType read_type(Statement& s)
{
    return {
        .app_id = s.text(0),
        .kind = s.text(1),
        .approved_at = s.int64(2),
    };
}

}

// The key is all four of app, host, port and scheme. Approving the same key at 100 and again at
// 200 leaves one row with approved_at 200, which moves it later in list_hosts. SQLite accepts this
// ON CONFLICT target only if a matching unique constraint exists, so the schema must keep one.
Result<void> Store::approve_host(NetHost const& host)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO net_hosts (app_id, host, port, scheme, approved_at) VALUES (?1, ?2, ?3, ?4, "
                              "?5) ON CONFLICT(app_id, host, port, scheme) DO UPDATE SET approved_at = "
                              "excluded.approved_at"));
    s.bind(1, host.app_id).bind(2, host.host).bind(3, host.port).bind(4, host.scheme).bind(5, host.approved_at);
    return s.run();
}

Result<std::vector<NetHost>> Store::list_hosts(std::string_view app_id)
{
    auto s = TRY(m_db.prepare(
        "SELECT app_id, host, port, scheme, approved_at FROM net_hosts WHERE app_id = ?1 ORDER BY approved_at"));
    s.bind(1, app_id);
    return store_rows::all(s, read_host);
}

Result<std::int64_t> Store::count_hosts(std::string_view app_id)
{
    auto s = TRY(m_db.prepare("SELECT COUNT(*) FROM net_hosts WHERE app_id = ?1"));
    s.bind(1, app_id);
    return store_rows::count(s);
}

// All four values must match, so http and https on one port are separate approvals. Revoking an
// absent one deletes nothing.
Result<void> Store::revoke_host(
    std::string_view app_id, std::string_view host, std::int64_t port, std::string_view scheme)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("DELETE FROM net_hosts WHERE app_id = ?1 AND host = ?2 AND port = ?3 AND scheme = ?4"));
    s.bind(1, app_id).bind(2, host).bind(3, port).bind(4, scheme);
    return s.run();
}

// Same upsert as approve_host, keyed by app and kind.
Result<void> Store::approve_type(NetType const& type)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("INSERT INTO net_types (app_id, kind, approved_at) VALUES (?1, ?2, ?3) ON "
                              "CONFLICT(app_id, kind) DO UPDATE SET approved_at = excluded.approved_at"));
    s.bind(1, type.app_id).bind(2, type.kind).bind(3, type.approved_at);
    return s.run();
}

Result<std::vector<NetType>> Store::list_types(std::string_view app_id)
{
    auto s
        = TRY(m_db.prepare("SELECT app_id, kind, approved_at FROM net_types WHERE app_id = ?1 ORDER BY approved_at"));
    s.bind(1, app_id);
    return store_rows::all(s, read_type);
}

Result<void> Store::revoke_type(std::string_view app_id, std::string_view kind)
{
    NIMBREL_ASSERT_ON_THREAD(m_thread);
    auto s = TRY(m_db.prepare("DELETE FROM net_types WHERE app_id = ?1 AND kind = ?2"));
    s.bind(1, app_id).bind(2, kind);
    return s.run();
}

}
