#pragma once

// An HTTP server on 127.0.0.1, at a port the system picks, serving on a thread of its own from
// `start` until it is stopped or destroyed. The test adds its routes before `start`.

#include <httplib.h>

#include <string>
#include <thread>

namespace nimbrel::testing_support {

class LoopbackServer {
public:
    LoopbackServer() = default;
    ~LoopbackServer() { stop(); }
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    httplib::Server& routes() { return m_server; }
    void start()
    {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    // Ends the server; one whose routes use members of the test's own calls this first.
    void stop()
    {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }
    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
};

}
