#pragma once

#include "net/ip_address.h"

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// Why the HTTP client could not complete an exchange, as far as a user can do something about it.
enum class ClientFailureCause {
    other, // only the client library's own text says more
    unresolved, // the host name has no address
    refused, // nothing listens on that port
    unreachable, // no route to the address, or the connection could not be made otherwise
    timed_out,
    tls_plain_port, // the server did not speak TLS: most likely a plain-HTTP port
    tls, // any other TLS handshake or certificate failure
};

struct ClientFailure {
    ClientFailureCause cause { ClientFailureCause::other };
    std::string url; // the request's URL
    std::optional<IpAddress> peer; // the address a connection was made to, if any
    std::string client_text; // the client library's own description
};

// The cause of a failed TLS handshake, from the client library's error text: a reply that was not
// TLS at all (a plain-HTTP port), or any other TLS failure.
ClientFailureCause tls_failure_cause(std::string_view client_text);

// The description that follows the "请求失败: " / "网络请求失败：" style prefixes: Chinese for the
// common causes, the client's own text otherwise. An https exchange that failed at TLS with a
// loopback or private network address suggests the same URL over http://, which is what a local
// development server usually speaks.
std::string describe_client_failure(ClientFailure const&);

}
