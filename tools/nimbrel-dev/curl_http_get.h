#pragma once

#include "manifest/http_get.h"

#include <optional>
#include <string>
#include <vector>

namespace nimbrel::dev {

// Connection overrides with curl's meaning, for trying a manifest against a staging server.
struct CurlOverrides {
    std::vector<std::string> resolve; // HOST:PORT:ADDR[,ADDR]
    std::vector<std::string> connect_to; // HOST:PORT:HOST2:PORT2
    std::optional<std::string> cacert; // PEM file trusted in addition to the system's CAs
};

// FIXME: the shell's HTTP client (net/http_client.h, used by the shell through
// `discovery_http_get`) has no connection overrides and no extra CA; once it offers them, use it
// here and drop this file.
HttpGet make_curl_http_get(CurlOverrides overrides, std::string user_agent);

}
