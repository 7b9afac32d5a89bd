#pragma once

#include "manifest/http_get.h"

namespace nimbrel {

class HttpClient;

// Discovery's one-exchange GET over the shell's HTTP client (which follows no redirect itself).
// The client must outlive the function.
HttpGet discovery_http_get(HttpClient const&);

}
