#pragma once

#include "manifest/http_get.h"

#include <functional>

namespace nimbrel {

class HttpClient;

// The client discovery and the update check use: the discovery time limit, and the environment's
// proxy settings (the app-facing network keeps its pinned, proxy-free connections).
HttpClient make_discovery_http_client();

// Discovery's one-exchange GET over the shell's HTTP client (which follows no redirect itself).
// The client must outlive the function. An exchange ends soon after `cancelled` (optional) turns
// true.
HttpGet discovery_http_get(HttpClient const&, std::function<bool()> cancelled = {});

}
