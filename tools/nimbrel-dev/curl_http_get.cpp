/*
 * Builds an HTTP GET function on libcurl's easy interface. Each call makes its own handle and a
 * Transfer on the stack, which curl's header and body callbacks fill while curl_easy_perform runs.
 * Afterwards the Transfer's flags and curl's result code decide between a response and a
 * FetchFailure with the stage it happened in. The connection overrides are shared, read-only,
 * between calls.
 */
#include "curl_http_get.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace nimbrel::dev {

namespace {

// State of one request, reached by the callbacks through curl's user pointer. The flags record
// what curl's result code alone can't tell: whether the limit stopped the transfer and whether any
// body had arrived.
struct Transfer {
    std::size_t limit { 0 };
    bool over_limit { false };
    bool body_started { false };
    HttpResponse response;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    transfer.body_started = true;
    // Checked before appending, so the stored body never exceeds the limit: with limit 10 and 8
    // bytes held, a chunk of 4 is turned down, while a chunk of 2 still fits. Returning a count
    // other than the one received makes curl abort.
    if (transfer.response.body.size() + bytes > transfer.limit) {
        transfer.over_limit = true;
        return 0;
    }
    try {
        // An allocation failure must not throw through curl's C frames, so it becomes an abort.
        transfer.response.body.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    auto colon = line.find(':');
    // Skips the status line, even if its text has a colon, and the blank line that ends the
    // headers. Repeated headers are kept as separate entries in order of arrival.
    if (colon != std::string_view::npos && !line.starts_with("HTTP/")) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        try {
            transfer.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        } catch (...) {
            return 0;
        }
    }
    // Counts the full line, including the line ending trimmed above; a smaller number would abort
    // the transfer.
    return size * count;
}

// Adds the extra CA file to the store curl already filled with the system's authorities.
CURLcode add_ca_file(CURL*, void* ssl_ctx, void* user) noexcept
{
    auto const* file = static_cast<std::string const*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl copies each string, so the list doesn't depend on items afterwards. No items gives a null
// list, which the caller tests before setting the option.
Slist make_slist(std::vector<std::string> const& items)
{
    curl_slist* list = nullptr;
    for (auto const& item : items) {
        list = curl_slist_append(list, item.c_str());
    }
    return Slist(list);
}

}

HttpGet make_curl_http_get(CurlOverrides overrides, std::string user_agent)
{
    static std::once_flag global_init;
    // Global setup must run once before any handle is made, even if several threads call this
    // function.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto shared = std::make_shared<CurlOverrides const>(std::move(overrides));
    return [shared, user_agent](HttpGetRequest const& request) -> std::expected<HttpResponse, FetchFailure> {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) {
            return std::unexpected(FetchFailure { FetchStage::request, "curl_easy_init failed" });
        }
        Transfer transfer;
        transfer.limit = request.body_limit;
        // curl keeps pointers to this buffer, the Transfer and the lists without copying them, so
        // they must outlive curl_easy_perform.
        char error_text[CURL_ERROR_SIZE] = {};
        auto resolve = make_slist(shared->resolve);
        auto connect_to = make_slist(shared->connect_to);
        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect is returned as an ordinary response, leaving the caller to decide about its
        // target.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for timeouts, which is needed in programs with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        if (resolve) {
            curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        }
        if (connect_to) {
            curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
        }
        if (shared->cacert) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_ca_file);
            // Points into the shared overrides, which the lambda's shared_ptr keeps alive during
            // the call.
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*shared->cacert);
        }
        CURLcode code = curl_easy_perform(h);
        // Tested before the result code, because curl reports the callback's abort merely as a
        // write error.
        if (transfer.over_limit) {
            return std::unexpected(
                FetchFailure { FetchStage::body, "响应超过 " + std::to_string(request.body_limit) + " 字节" });
        }
        if (code != CURLE_OK) {
            // curl doesn't fill the buffer for every failure, so the generic text for the code
            // stands in.
            std::string description = error_text[0] ? error_text : curl_easy_strerror(code);
            auto stage = transfer.body_started ? FetchStage::body : FetchStage::request;
            return std::unexpected(FetchFailure { stage, std::move(description) });
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        transfer.response.status = static_cast<int>(status);
        // HTTP error statuses such as 404 also arrive here, as responses and not failures.
        return std::move(transfer.response);
    };
}

}
