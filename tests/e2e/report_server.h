#pragma once

// The loopback HTTP server a test app is served from: the test adds its pages, and the app's
// page posts what it saw to "/report" as JSON, which the test reads back.

#include "support/loopback_server.h"
#include "util/json.h"

#include <httplib.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::e2e {

class ReportServer {
public:
    ReportServer()
    {
        m_http.routes().Post("/report", [this](httplib::Request const& request, httplib::Response&) {
            std::lock_guard lock(m_mutex);
            if (auto parsed = parse_json(request.body, DuplicateKeys::allow)) {
                m_reports.push_back(*parsed);
            }
        });
    }
    ~ReportServer() { stop(); }
    ReportServer(ReportServer const&) = delete;
    ReportServer& operator=(ReportServer const&) = delete;

    // Where the test adds its pages, before `start`.
    httplib::Server& routes() { return m_http.routes(); }
    // Listens on 127.0.0.1 at a port the system picks.
    void start() { m_http.start(); }
    // Ends the server; a test server whose pages use its own members calls this first.
    void stop() { m_http.stop(); }
    std::string origin() const { return m_http.origin(); }

    // The reports so far that `match` accepts (all without one), oldest first.
    std::vector<Json> reports(std::function<bool(Json const&)> const& match = {}) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Json> found;
        for (auto const& r : m_reports) {
            if (!match || match(r)) {
                found.push_back(r);
            }
        }
        return found;
    }
    // The first report of this kind.
    std::optional<Json> report(std::string const& kind) const
    {
        auto found = reports([&](Json const& r) { return r.value("kind", "") == kind; });
        return found.empty() ? std::nullopt : std::optional<Json>(found.front());
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_reports.clear();
    }

private:
    testing_support::LoopbackServer m_http;
    mutable std::mutex m_mutex;
    std::vector<Json> m_reports;
};

}
