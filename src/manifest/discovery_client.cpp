/*
 * Adapts the shell's HTTP client to the plain function that discovery calls for one GET. The
 * handlers collect status, headers and body into a local response while the client runs, and the
 * outcome is then mapped to that response or to a failure with its stage.
 */
#include "manifest/discovery_client.h"

#include "net/http_client.h"

namespace nimbrel {

HttpClient make_discovery_http_client()
{
    HttpClientOptions options;
    options.timeout = discovery_time_limit;
    options.proxy = HttpProxy::environment;
    return HttpClient(std::move(options));
}

HttpGet discovery_http_get(HttpClient const& client, std::function<bool()> cancelled)
{
    return [&client, cancelled = std::move(cancelled)](
               HttpGetRequest const& request) -> std::expected<GetResponse, FetchFailure> {
        HttpRequest exchange;
        exchange.url = request.url;
        // The timeout is what the redirect chain has left, so it becomes a fixed point in time for
        // this exchange.
        exchange.deadline = std::chrono::steady_clock::now() + request.timeout;
        GetResponse response;
        bool over_limit = false;
        HttpHandlers handlers;
        handlers.on_head = [&response](HttpHead const& head) -> std::optional<Error> {
            response.status = head.status;
            response.headers = head.headers.list;
            return std::nullopt;
        };
        handlers.on_body = [&](std::span<char const> data) -> std::optional<Error> {
            // Tested before appending, so the body never exceeds the limit: with a limit of 10 and
            // 8 bytes held, 3 more end the exchange.
            if (response.body.size() + data.size() > request.body_limit) {
                over_limit = true;
                return Error::io("over the body limit");
            }
            response.body.append(data.data(), data.size());
            return std::nullopt;
        };
        // Calling an empty std::function throws, so the tick handler is set only when there is
        // something to ask.
        if (cancelled) {
            handlers.on_tick = [&cancelled]() -> std::optional<Error> {
                if (cancelled()) {
                    return Error { ErrorCode::ecanceled, "已取消", {}, {} };
                }
                return std::nullopt;
            };
        }
        auto outcome = client.run(exchange, handlers);
        // Looked at ahead of the outcome, so the panel gets the size message and not the handler's
        // own error text.
        if (over_limit) {
            return std::unexpected(
                FetchFailure { FetchStage::body, "响应超过 " + std::to_string(request.body_limit) + " 字节" });
        }
        if (auto const* failure = std::get_if<HttpFailure>(&outcome)) {
            return std::unexpected(
                FetchFailure { failure->during_body ? FetchStage::body : FetchStage::request, failure->description });
        }
        if (auto const* error = std::get_if<Error>(&outcome)) {
            return std::unexpected(FetchFailure { FetchStage::request, error->message });
        }
        return response;
    };
}

}
