#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

// One GET exchange as discovery needs it. The client behind `HttpGet` sends exactly one request
// and does not follow redirects itself: discovery follows them so every hop passes its URL check.
struct HttpGetRequest {
    std::string url;
    std::chrono::milliseconds timeout;
    std::size_t body_limit;
};

struct HttpResponse {
    int status { 0 };
    // Names as received; `header` compares them ignoring ASCII case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// Where an exchange failed: before the body (connection, TLS, time limit, status) or while
// reading it (read error, over the limit). The panel's messages differ for the two.
enum class FetchStage { request, body };

struct FetchFailure {
    FetchStage stage;
    std::string description;
};

using HttpGet = std::function<std::expected<HttpResponse, FetchFailure>(HttpGetRequest const&)>;

inline constexpr std::size_t discovery_body_limit = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds discovery_time_limit { 20'000 };
inline constexpr int discovery_max_redirects = 10;

// GET with redirects followed (at most 10, each target an http or https URL), the whole chain
// bounded by the time limit; a 4xx or 5xx final status is a request failure.
std::expected<HttpResponse, FetchFailure> get_following_redirects(HttpGet const&, std::string const& url,
    std::chrono::milliseconds time_limit = discovery_time_limit, std::size_t body_limit = discovery_body_limit);

// The body of a GET as UTF-8 text, or the panel's message ("请求失败: …" / "读取响应失败: …").
std::expected<std::string, std::string> fetch_text(HttpGet const&, std::string const& url);

}
