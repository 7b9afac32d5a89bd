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

// FIXME: switch to the shell's HTTP client (src/net) once it is on main; this one exists so the
// developer tool can run discovery over the network until then.
HttpGet make_curl_http_get(CurlOverrides overrides, std::string user_agent);

}
