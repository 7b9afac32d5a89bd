#pragma once

#include "net/http_client.h"
#include "util/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel {

// The argument rules of the net.* calls that need nothing but the arguments.

// The request-header rule of fetch and download: lower-case names, at most the four allowed.
Result<std::vector<std::pair<std::string, std::string>>> validate_request_headers(
    Json const* headers, bool content_type_allowed);

// A net.download call's arguments, checked. The directory grant, the address and the busy rules
// are the handler's: they need the store and the running downloads.
struct DownloadArgs {
    std::string url;
    std::string dir; // the directory grant's id
    std::string rel; // as check_download_rel gives it back
    std::vector<HttpHeader> headers;
    bool replace { false }; // overwrite "replace" (else "never")
    std::optional<std::uint64_t> max_bytes;
    std::chrono::milliseconds time_limit { 3600000 };
    std::optional<std::uint64_t> expected_size;
    std::optional<std::string> expected_sha256; // 64 lower-case hex digits
    std::optional<std::string> expected_mime;
    bool resume { false };
    int threads { 4 }; // 1-8 connections
};

// Reads `args` in the order the page learns of its mistakes: url, dir, rel (and its rules),
// headers, overwrite, maxBytes, timeoutMs, expected. A member of the wrong type reads as absent
// where it has a default, and as malformed where the page chose a value (maxBytes, expected).
Result<DownloadArgs> parse_download_args(Json const& args);

}
