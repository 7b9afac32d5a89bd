// The portable part of the HTTP client: header lookup, the mapping of failures to the page's
// errors and the whole-body fetch over `run`. The exchanges themselves are the backend's
// (src/platform/posix/http_client_curl.cpp).

#include "net/http_client.h"

#include <algorithm>

namespace nimbrel {

namespace {

// Builds the EIO error shared by the mappings below; the reason goes into the JSON detail, where
// code can tell cases apart without reading the message.
Error refusal(std::string message, std::string_view reason)
{
    return Error { ErrorCode::eio, std::move(message), Json { { "reason", reason } }, {} };
}

}

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const
{
    // The comparison is exact, so a name with capitals finds nothing in a list of lower-case
    // names.
    for (auto const& [key, value] : list) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

Error map_http_error(HttpFailure const& failure)
{
    switch (failure.kind) {
    case HttpFailure::Kind::timeout:
        return refusal("网络超时", "timeout");
    case HttpFailure::Kind::tls:
        return refusal("TLS 握手/证书失败", "tls");
    case HttpFailure::Kind::network:
        break;
    }
    return refusal("网络请求失败：" + failure.description, "network");
}

Error http_status_error(int status)
{
    return refusal("HTTP " + std::to_string(status), "status");
}

HttpClient make_http_client(std::chrono::milliseconds timeout)
{
    HttpClientOptions options;
    options.timeout = timeout;
    return HttpClient(std::move(options));
}

Result<FetchedResponse> HttpClient::fetch(HttpRequest const& request, std::size_t max_body) const
{
    FetchedResponse response;
    // Redirects are not followed, so the address asked for is also the one that answers.
    response.effective_url = request.url;
    HttpHandlers handlers;
    bool over = false;
    handlers.on_head = [&](HttpHead const& head) -> std::optional<Error> {
        response.status = head.status;
        response.headers = head.headers;
        return std::nullopt;
    };
    handlers.on_body = [&](std::span<char const> data) -> std::optional<Error> {
        // Room for one byte past the cap, which proves that the body is too long. With a cap of
        // 10, 8 bytes held and 5 arriving, room is 3 and the body ends at 11. The subtraction
        // cannot wrap, because the exchange stops once the body passes the cap.
        auto room = max_body + 1 - response.body.size();
        response.body.append(data.data(), std::min(room, data.size()));
        if (response.body.size() > max_body) {
            // The flag marks this stop as our own; the error only serves to end the exchange and
            // does not reach the caller.
            over = true;
            return Error::io("body cap");
        }
        return std::nullopt;
    };
    auto outcome = run(request, handlers);
    // Must come before the outcome is examined: a body over the cap is a successful, truncated
    // response, though the run was ended by an error.
    if (over) {
        response.body_truncated = true;
        return response;
    }
    if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
        if (failure->during_body) {
            return refusal("读取响应失败：" + failure->description, "network");
        }
        return map_http_error(*failure);
    }
    if (auto* error = std::get_if<Error>(&outcome)) {
        return *error;
    }
    return response;
}

}
