#include "net/client_failure.h"

#include "net/blocked_ranges.h"
#include "url/url.h"

namespace nimbrel {

ClientFailureCause tls_failure_cause(std::string_view client_text)
{
    // What OpenSSL reports when the first bytes back are not a TLS record (an HTTP answer, say);
    // the wording differs between its versions.
    for (std::string_view sign : { "wrong version number", "packet length too long", "record layer failure",
             "unknown protocol", "http request" }) {
        if (client_text.find(sign) != std::string_view::npos) {
            return ClientFailureCause::tls_plain_port;
        }
    }
    return ClientFailureCause::tls;
}

std::string describe_client_failure(ClientFailure const& failure)
{
    auto const url = Url::parse(failure.url);
    // A URL that does not parse is shown whole in place of the host, and the endpoint then carries
    // no port.
    std::string const host = url ? std::string(url->hostname()) : failure.url;
    std::string const endpoint
        = url && url->port_or_default() ? host + ":" + std::to_string(*url->port_or_default()) : host;
    std::string text;
    switch (failure.cause) {
    case ClientFailureCause::other:
        return failure.client_text;
    case ClientFailureCause::unresolved:
        return "无法解析主机名「" + host + "」，请检查地址是否拼写正确、网络是否可用";
    case ClientFailureCause::refused:
        return "连接被拒绝：" + endpoint + " 上没有服务在监听";
    case ClientFailureCause::unreachable:
        return "无法连接到 " + endpoint + "，请检查地址与网络";
    case ClientFailureCause::timed_out:
        return "超时：" + endpoint + " 在限定时间内没有响应";
    case ClientFailureCause::tls_plain_port:
        text = "TLS 握手失败：" + endpoint + " 不是 HTTPS 服务（可能只提供 HTTP）";
        break;
    case ClientFailureCause::tls:
        text = "TLS 握手/证书失败（" + failure.client_text + "）";
        break;
    }
    // A development server on this machine or the local network rarely has a certificate.
    std::optional<IpAddress> address = failure.peer;
    // Without a recorded peer only a literal address in the URL can be judged; no name is looked
    // up here. The brackets of an IPv6 host are removed before parsing, so [::1] is read as ::1.
    if (!address && url) {
        std::string_view name = url->hostname();
        if (name.starts_with('[') && name.ends_with(']')) {
            name = name.substr(1, name.size() - 2);
        }
        address = parse_ip_address(name);
    }
    if (url && url->scheme() == "https" && address && is_blocked_address(*address)) {
        text += "；本机或内网地址请改用 http://" + url->href().substr(std::string_view("https://").size());
    }
    return text;
}

}
