/*
 * Turns the JSON arguments of a host request into a checked scheme, host and port, and writes the
 * question that puts them to the user. Parsing trims and screens the raw text, has normalize_host
 * bring it to its final form, then settles the scheme before the port, because the default port
 * depends on the scheme. The resulting HostRequest feeds the approval text, which adds brackets
 * for display and leaves the stored host as it is.
 */
#include "net/host_request.h"

#include "net/host_pattern.h"
#include "net/ip_address.h"
#include "util/text.h"

namespace nimbrel {

namespace {

constexpr std::size_t max_host_length = 253;

}

Result<HostRequest> parse_host_request(Json const& args)
{
    if (!args.is_object() || !args.contains("host") || !args["host"].is_string()) {
        return Error::invalid("缺少参数: host");
    }
    auto const& raw = args["host"].get_ref<std::string const&>();
    std::string host(trim_white_space(raw));
    if (host.empty() || host.size() > max_host_length) {
        return Error::invalid("主机名长度非法");
    }
    // These characters would make a URL parser see a path, user info, query or fragment instead of
    // a plain host; "*" is refused because an approval covers one exact host.
    if (host.find_first_of("/* @?#") != std::string::npos) {
        return Error::invalid("主机名不能包含 / * 空格 @ ? #");
    }
    // A bare IPv6 address reads as host and port to the URL parser unless it is bracketed.
    if (host.find(':') != std::string::npos && !host.starts_with('[')) {
        host = "[" + host + "]";
    }
    auto normalized = normalize_host(host);
    if (!normalized) {
        return Error::invalid(std::move(normalized.error()));
    }

    HostRequest request;
    request.host = std::move(*normalized);
    if (args.contains("scheme") && args["scheme"].is_string()) {
        request.scheme = lower_ascii(args["scheme"].get_ref<std::string const&>());
        if (request.scheme != "https" && request.scheme != "http") {
            return Error::invalid("scheme 只能是 https / http");
        }
    }
    // The default is set first so that an explicit port can replace it: http alone gives 80, http
    // with port 8080 gives 8080.
    request.port = request.scheme == "http" ? 80 : 443;
    if (args.contains("port") && args["port"].is_number_unsigned()) {
        // Read at 64 bits so the range check sees the full number; narrowed first, 65616 would
        // wrap to 80.
        auto port = args["port"].get<std::uint64_t>();
        if (port < 1 || port > 65535) {
            return Error::invalid("port 非法");
        }
        request.port = static_cast<std::uint16_t>(port);
    }
    return request;
}

std::string host_approval_text(std::string_view app_name, HostRequest const& request)
{
    // The stored host has no brackets (that is how the URL check compares it); the user reads the
    // address the way a URL writes it.
    bool ipv6 = request.host.find(':') != std::string::npos;
    std::string shown = ipv6 ? "[" + request.host + "]" : request.host;
    std::string text = "应用「" + std::string(app_name) + "」请求访问网络主机：\n\n    " + request.scheme + "://"
        + shown + ":" + std::to_string(request.port) + "\n\n";
    if (request.scheme == "http") {
        text += "⚠ 该连接为明文传输（http），内容可能被链路上的第三方看到。\n\n";
    }
    // The test needs the stored form, since the address parser accepts no brackets.
    if (is_ip_literal(request.host)) {
        text += "⚠ 这是一个 IP 直连地址（不是域名）。\n\n";
    }
    text += "仅当你信任该地址时才允许。批准后可在 Nimbrel 面板中随时撤销。";
    return text;
}

}
