#pragma once

// The loopback HTTP server a test app is served from: the test adds its pages, and the app's
// page posts what it saw to "/report" as JSON, which the test reads back.

#include "util/json.h"

#include <httplib.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::e2e {

class ReportServer {
public:
    ReportServer()
    {
        m_server.Post("/report", [this](httplib::Request const& request, httplib::Response&) {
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
    httplib::Server& routes() { return m_server; }
    // Listens on 127.0.0.1 at a port the system picks.
    void start()
    {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    // Ends the server; a test server whose pages use its own members calls this first.
    void stop()
    {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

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
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Json> m_reports;
};

}
