#include "manifest/install_url.h"

#include "url/url.h"
#include "url/url_failure.h"
#include "util/text.h"

#include <optional>

namespace nimbrel {

namespace {

// "http//host", "https:/host" or "http:host": a web scheme with a broken "://". Taken as it is,
// the scheme would become the host name of an https address that cannot be resolved. Gives the
// address as it was meant.
std::optional<std::string> mistyped_scheme(std::string_view text)
{
    std::string const head = lower_ascii(text.substr(0, 6));
    for (std::string_view scheme : { "https", "http" }) {
        if (!head.starts_with(scheme)) {
            continue;
        }
        std::string_view rest = text.substr(scheme.size());
        if (rest.starts_with("://") || (!rest.starts_with(':') && !rest.starts_with('/'))) {
            return std::nullopt;
        }
        while (!rest.empty() && (rest.front() == ':' || rest.front() == '/')) {
            rest.remove_prefix(1);
        }
        return std::string(scheme) + "://" + std::string(rest);
    }
    return std::nullopt;
}

}

std::expected<std::string, std::string> normalize_install_url(std::string_view typed)
{
    auto trimmed = trim_white_space(typed);
    if (trimmed.empty()) {
        return std::unexpected("请输入应用 URL");
    }
    std::string text(trimmed);
    if (auto const meant = mistyped_scheme(text)) {
        return std::unexpected("URL 非法: 协议后应为「://」，例如 " + *meant);
    }
    if (text.find("://") == std::string::npos) {
        text.insert(0, "https://");
    }
    auto url = Url::parse(text);
    if (!url) {
        return std::unexpected("URL 非法: " + std::string(url_failure_description));
    }
    if (url->scheme() != "https" && url->scheme() != "http") {
        return std::unexpected("仅支持 http/https URL");
    }
    return url->href();
}

}
