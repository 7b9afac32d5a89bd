#pragma once

#include "net/ip_address.h"
#include "util/error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrel {

// The one HTTP layer of the shell: fetch, downloads and manifest discovery all go through it.
// It never follows redirects (callers follow them and check every new address), never decodes
// content encodings, uses no proxy unless told to (a proxy would resolve names itself and undo the
// address pinning below), speaks only http and https, and verifies TLS certificates.
// The exchanges (the constructor, `run`, `run_all`) are the platform's backend: libcurl on POSIX
// (src/platform/posix/http_client_curl.cpp); the rest is portable (http_client.cpp).

// Whether exchanges go through the proxy the environment names (http_proxy, https_proxy,
// no_proxy, as curl reads them). Never for a request with pinned addresses.
enum class HttpProxy { none, environment };

inline constexpr std::string_view http_user_agent = "Nimbrel/0.4.0";

// Header names in lower case; values as sent or received.
using HttpHeader = std::pair<std::string, std::string>;

struct HttpHeaders {
    std::vector<HttpHeader> list;

    // The first value of `name` (lower case), if present.
    std::optional<std::string_view> find(std::string_view name) const;
};

struct HttpRequest {
    std::string url; // absolute http(s) URL, as the URL parser serialised it
    std::string method { "GET" };
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    // When not empty, the connection goes to exactly these addresses: the host name is not looked
    // up again, and a socket to any other peer is refused. Fill it with the addresses the URL
    // check resolved, so a name cannot point elsewhere between the check and the connection.
    std::vector<IpAddress> pinned_addresses;
    // Overrides the client's overall time limit for this exchange.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The final response head (informational 1xx heads are skipped).
struct HttpHead {
    int status { 0 };
    HttpHeaders headers;
};

// A failure of the client itself, before or during the body.
struct HttpFailure {
    enum class Kind { timeout, tls, network };
    Kind kind { Kind::network };
    std::string description;
    bool during_body { false }; // the response head had arrived
    bool cut_short { false }; // the connection ended before the declared Content-Length
};

// EIO with reason "timeout" ("网络超时"), "tls" ("TLS 握手/证书失败") or "network"
// ("网络请求失败：" + description).
Error map_http_error(HttpFailure const&);
// EIO "HTTP " + status, reason "status": the server answered with an error status.
Error http_status_error(int status);

// Complete (the body ended), a client failure, or the error a handler stopped with.
using HttpOutcome = std::variant<std::monostate, HttpFailure, Error>;

// What one exchange gives back to its caller step by step. Returning an error from a handler
// ends the exchange at once; that error is its outcome.
struct HttpHandlers {
    std::function<std::optional<Error>(HttpHead const&)> on_head;
    std::function<std::optional<Error>(std::span<char const>)> on_body;
    // Called regularly while the exchange runs, also while no data flows (about every 100 ms).
    std::function<std::optional<Error>()> on_tick;
    // Called once with the exchange's outcome as soon as it ends.
    std::function<void(HttpOutcome const&)> on_done;
};

// A whole response with its body read into memory (small responses only).
struct FetchedResponse {
    int status { 0 };
    HttpHeaders headers;
    std::string body;
    bool body_truncated { false }; // more than the cap arrived; `body` holds cap + 1 bytes
    std::string effective_url;
};

struct HttpClientOptions {
    std::chrono::milliseconds timeout { 30000 }; // the whole exchange
    std::chrono::milliseconds connect_timeout { 10000 };
    // A connection that moves no byte for this long fails as a timeout.
    std::chrono::milliseconds stall_timeout { 30000 };
    // Called with each peer address before a socket is opened; false refuses the connection.
    // Lets tests see where connections go without any leaving the machine.
    std::function<bool(IpAddress const&)> before_connect;
    // Connection overrides with curl's meaning, for the developer tool trying a staging server:
    // "HOST:PORT:ADDR[,ADDR]" (`resolve`), "HOST:PORT:HOST2:PORT2" (`connect_to`), and a PEM file
    // of authorities trusted in addition to the system's (`extra_ca_file`). The shell sets none.
    std::vector<std::string> resolve;
    std::vector<std::string> connect_to;
    std::optional<std::string> extra_ca_file;
    HttpProxy proxy { HttpProxy::none };
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options);

    HttpClientOptions const& options() const { return m_options; }

    // Runs one exchange on the calling thread.
    HttpOutcome run(HttpRequest const&, HttpHandlers const&) const;

    // Runs several exchanges at once on the calling thread (one connection each); `on_tick` runs
    // about every `tick` and may stop all of them by returning false. Outcomes in request order;
    // exchanges stopped by the tick are reported as the error `stopped`.
    std::vector<HttpOutcome> run_all(std::span<HttpRequest const> requests, std::span<HttpHandlers const> handlers,
        std::chrono::milliseconds tick, std::function<bool()> const& on_tick, Error const& stopped) const;

    // One exchange with the body collected up to `max_body` bytes (reading stops after one more).
    // Failures before the head are mapped with `map_http_error`; during the body they are EIO
    // "读取响应失败：" + description, reason "network". Status codes are returned, not judged.
    Result<FetchedResponse> fetch(HttpRequest const&, std::size_t max_body) const;

private:
    HttpClientOptions m_options;
};

// An HTTP client with the shell's settings and the given time limit for a whole exchange.
HttpClient make_http_client(std::chrono::milliseconds timeout);

// The redirect rule callers apply for each hop: status 300-399.
inline bool is_redirect_status(int status)
{
    return status >= 300 && status <= 399;
}

}
