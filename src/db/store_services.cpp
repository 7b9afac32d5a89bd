#include "db/store.h"
#include "db/store_rows.h"

namespace nimbrel {

Result<void> Store::approve_service(SvcApproval const& approval)
{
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
    auto s = TRY(m_db.prepare("DELETE FROM svc_approvals WHERE app_id = ?1 AND service_id = ?2"));
    s.bind(1, app_id).bind(2, service_id);
    return s.run();
}

}
