#include "manifest/install_url.h"

#include "net/url_failure.h"
#include "url/url.h"
#include "util/text.h"

namespace nimbrel {

std::expected<std::string, std::string> normalize_install_url(std::string_view typed)
{
    auto trimmed = trim_white_space(typed);
    if (trimmed.empty()) {
        return std::unexpected("请输入应用 URL");
    }
    std::string text(trimmed);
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
