/*
 * Fetches a URL through a caller-supplied single-exchange function, following redirects in a loop
 * that checks the address before each request. fetch_text builds on that loop, requires UTF-8 and
 * turns a failure's stage into the matching message prefix.
 */
#include "manifest/http_get.h"

#include "url/url.h"
#include "util/text.h"
#include "util/utf8.h"

namespace nimbrel {

std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    // The first match wins when a header occurs more than once.
    auto wanted = lower_ascii(name);
    for (auto const& [key, value] : headers) {
        if (lower_ascii(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

FetchFailure request_failure(std::string description)
{
    return { FetchStage::request, std::move(description) };
}

}

std::expected<HttpResponse, FetchFailure> get_following_redirects(
    HttpGet const& http, std::string const& url, std::chrono::milliseconds time_limit, std::size_t body_limit)
{
    using Clock = std::chrono::steady_clock;
    // One deadline serves the whole chain: with 20 seconds in all, a first hop that takes 15
    // leaves 5 for the rest. The cast below rounds down, so less than a millisecond left counts as
    // timed out.
    auto deadline = Clock::now() + time_limit;
    std::string current = url;
    for (int hop = 0;; ++hop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            return std::unexpected(request_failure("请求超时（" + std::to_string(time_limit.count() / 1000) + " 秒）"));
        }
        // A page or manifest names these addresses, so nothing but the web is reached: no file:
        // URL or other scheme the client might know.
        auto parsed = Url::parse(current);
        if (!parsed) {
            return std::unexpected(request_failure("地址非法（" + current + "）"));
        }
        if (parsed->scheme() != "http" && parsed->scheme() != "https") {
            return std::unexpected(request_failure("只允许 http/https 地址（" + parsed->href() + "）"));
        }
        auto response = http({ current, left, body_limit });
        if (!response) {
            return std::unexpected(response.error());
        }
        // A redirect status without a Location header is taken as the final response and returned
        // like a success, since it is below 400.
        auto location = is_redirect(response->status) ? response->header("location") : std::nullopt;
        if (!location) {
            if (response->status >= 400) {
                return std::unexpected(request_failure("HTTP " + std::to_string(response->status)));
            }
            return response;
        }
        // Hop 0 is the first request, so 10 redirects mean up to 11 requests; a redirect in answer
        // to the eleventh is refused.
        if (hop == discovery_max_redirects) {
            return std::unexpected(request_failure("重定向超过 " + std::to_string(discovery_max_redirects) + " 次"));
        }
        // A relative Location resolves against the hop that sent it. The scheme of the result is
        // checked at the top of the next round.
        auto next = Url::parse(*location, &*parsed);
        if (!next) {
            return std::unexpected(request_failure("重定向地址非法（" + *location + "）"));
        }
        current = next->href();
    }
}

std::expected<std::string, std::string> fetch_text(HttpGet const& http, std::string const& url)
{
    auto response = get_following_redirects(http, url);
    if (!response) {
        auto const& failure = response.error();
        return std::unexpected(
            (failure.stage == FetchStage::request ? "请求失败: " : "读取响应失败: ") + failure.description);
    }
    if (!is_valid_utf8(response->body)) {
        return std::unexpected(std::string("读取响应失败: 响应不是合法的 UTF-8"));
    }
    return std::move(response->body);
}

}
