// The HTTP client's exchanges on libcurl (OpenSSL for the extra authorities): the one place the
// network code sees sockets. Another platform supplies its own constructor, `run` and `run_all`
// behind net/http_client.h; the rest of the client is portable (net/http_client.cpp).

#include "net/client_failure.h"
#include "net/http_client.h"
#include "util/text.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

namespace nimbrel {

namespace {

// The receive buffer size asked of curl, 65536 bytes. It is a long because curl_easy_setopt reads
// its numeric options as long from a variadic argument.
constexpr long block_size = 64 * 1024;

// call_once makes clients constructed on several threads at once wait until the one initialization
// has finished.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Used both for the cause shown to the user and for the failure's kind, so the two agree on what
// counts as a TLS problem. A code added here changes both.
bool is_tls_failure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// What the user can do about a failed exchange: libcurl's result code, the system's errno of the
// failed socket operation (0 when none) and libcurl's error text.
ClientFailureCause client_failure_cause(CURLcode code, long os_errno, std::string_view client_text)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return ClientFailureCause::unresolved;
    case CURLE_COULDNT_CONNECT:
        // Only ECONNREFUSED means that a host answered and turned the connection down; other
        // errors, and an errno of 0, count as unreachable.
        return os_errno == ECONNREFUSED ? ClientFailureCause::refused : ClientFailureCause::unreachable;
    case CURLE_OPERATION_TIMEDOUT:
        return ClientFailureCause::timed_out;
    default:
        return is_tls_failure(code) ? tls_failure_cause(client_text) : ClientFailureCause::other;
    }
}

// Copies into a local struct instead of casting, which avoids alignment and aliasing trouble. IPv4
// is turned into host order, so the bytes 1, 2, 3, 4 become 0x01020304; IPv6 keeps its network
// byte order. Other families give none, and on_open_socket then refuses the connection.
std::optional<IpAddress> address_of(curl_sockaddr const* address)
{
    if (address->family == AF_INET) {
        sockaddr_in v4 {};
        std::memcpy(&v4, &address->addr, sizeof v4);
        return Ipv4Address { ntohl(v4.sin_addr.s_addr) };
    }
    if (address->family == AF_INET6) {
        sockaddr_in6 v6 {};
        std::memcpy(&v6, &address->addr, sizeof v6);
        Ipv6Address result;
        std::memcpy(result.bytes.data(), &v6.sin6_addr, result.bytes.size());
        return result;
    }
    return std::nullopt;
}

// The state of one exchange while curl runs it; curl's callbacks reach it through their user
// pointer, so it must not move once the handle is set up.
struct Exchange {
    // These three are borrowed. What they point to must outlive the transfer, since the callbacks
    // read through them until it ends.
    HttpRequest const* request { nullptr };
    HttpHandlers const* handlers { nullptr };
    HttpClientOptions const* options { nullptr };

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle { nullptr, curl_easy_cleanup };
    // curl keeps only the pointers to these lists and does not copy them, so they are freed with
    // the exchange and not at the end of set_up().
    curl_slist* header_list { nullptr };
    curl_slist* resolve_list { nullptr };
    curl_slist* connect_list { nullptr };
    // curl writes its error text here during the transfer. It may stay empty, in which case
    // outcome() takes the generic text for the code.
    char error_buffer[CURL_ERROR_SIZE] {};

    HttpHead head;
    // Makes sure on_head runs at most once, and later tells outcome() whether a failure came after
    // the head.
    bool head_delivered { false };
    std::optional<Error> stop; // the handler's error that ended the exchange

    Exchange() = default;
    Exchange(Exchange const&) = delete;
    Exchange& operator=(Exchange const&) = delete;
    ~Exchange()
    {
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
        curl_slist_free_all(connect_list);
    }

    // curl passes one complete header line per call, and the unnamed size argument is always 1.
    // Returning `size` means the line was taken; another count ends the transfer.
    static std::size_t on_header(char* data, std::size_t, std::size_t size, void* user)
    {
        auto& self = *static_cast<Exchange*>(user);
        std::string_view line(data, size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            // A new head (after an informational one the final one follows).
            self.head = {};
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                // In "HTTP/1.1 200 OK" the first space is at index 8 and the three characters
                // after it are "200". A line without a readable code leaves the status as the
                // fresh head set it.
                auto code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), self.head.status);
            }
            return size;
        }
        if (line.empty()) {
            // The empty line closes a head. An informational one stays unreported: after 103 and
            // then 200, on_head sees only the 200.
            if (self.head.status >= 200 && !self.head_delivered) {
                self.head_delivered = true;
                if (self.handlers->on_head) {
                    if (auto error = self.handlers->on_head(self.head)) {
                        // The handler's error is stored before the abort, because curl would
                        // otherwise report just a generic write error.
                        self.stop = std::move(*error);
                        return 0;
                    }
                }
            }
            return size;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            // Names are stored in lower case and values without surrounding blanks: "Content-Type:
            // text/html " becomes "content-type" and "text/html". Repeated headers stay separate
            // entries in the order received.
            std::string name = lower_ascii(line.substr(0, colon));
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            self.head.headers.list.emplace_back(std::move(name), std::string(value));
        }
        return size;
    }

    static std::size_t on_write(char* data, std::size_t, std::size_t size, void* user)
    {
        auto& self = *static_cast<Exchange*>(user);
        if (self.handlers->on_body) {
            if (auto error = self.handlers->on_body({ data, size })) {
                self.stop = std::move(*error);
                return CURL_WRITEFUNC_ERROR;
            }
        }
        return size;
    }

    // curl also calls this while no data flows, so on_tick can end a stalled exchange. A return
    // value other than 0 aborts the transfer.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto& self = *static_cast<Exchange*>(user);
        if (self.handlers->on_tick) {
            if (auto error = self.handlers->on_tick()) {
                self.stop = std::move(*error);
                return 1;
            }
        }
        return 0;
    }

    // Runs before each socket is created, once per address curl tries. CURL_SOCKET_BAD rejects
    // that address before a packet is sent to it.
    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address)
    {
        auto& self = *static_cast<Exchange*>(user);
        auto peer = address_of(address);
        if (!peer) {
            return CURL_SOCKET_BAD;
        }
        auto const& pinned = self.request->pinned_addresses;
        // Second line of defence behind CURLOPT_RESOLVE: whatever name curl ends up with, it may
        // only talk to the checked addresses.
        if (!pinned.empty() && std::ranges::find(pinned, *peer) == pinned.end()) {
            return CURL_SOCKET_BAD;
        }
        // Asked only about addresses that passed the pinned list; it can narrow that choice but
        // not widen it.
        if (self.options->before_connect && !self.options->before_connect(*peer)) {
            return CURL_SOCKET_BAD;
        }
        // SOCK_CLOEXEC keeps the connection from leaking into programs the process starts.
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    // Adds the extra authorities to the store curl already filled with the system's.
    static CURLcode add_ca_file(CURL*, void* ssl_ctx, void* user) noexcept
    {
        // `user` is the path inside the client's options, not a copy. The error code returned
        // below belongs to is_tls_failure, so an unreadable file is reported as a TLS problem.
        auto const* file = static_cast<std::string const*>(user);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
    }

    // Sets up the easy handle; false when curl refuses an option (out of memory and the like).
    bool set_up()
    {
        handle.reset(curl_easy_init());
        if (!handle) {
            return false;
        }
        CURL* h = handle.get();
        auto const& r = *request;
        bool ok = true;
        // After the first refused option `ok` stays false and the remaining calls are skipped, so
        // one check at the end is enough. `auto` passes the argument's own type on to the variadic
        // call, hence the 0L and 1L literals.
        auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };

        set(CURLOPT_URL, r.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        // An empty proxy string also overrides the proxy environment variables. Pinned requests
        // must go direct, because a proxy would look up the name itself and the socket check would
        // see only the proxy's address.
        if (options->proxy == HttpProxy::none || !r.pinned_addresses.empty()) {
            set(CURLOPT_PROXY, "");
        }
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_USERAGENT, std::string(http_user_agent).c_str());
        set(CURLOPT_ERRORBUFFER, error_buffer);
        set(CURLOPT_BUFFERSIZE, block_size);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options->connect_timeout.count()));
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, options->stall_timeout.count() / 1000)));

        auto timeout = options->timeout;
        // A deadline replaces the configured timeout instead of being combined with it. curl reads
        // 0 as no limit, so a deadline that passed 200 ms ago gives -200 and is raised to 1 ms.
        if (r.deadline) {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(*r.deadline - std::chrono::steady_clock::now());
            timeout = std::max(left, std::chrono::milliseconds(1));
        }
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

        if (r.method == "POST") {
            set(CURLOPT_POST, 1L);
            // The reference keeps the empty temporary alive when there is no body. The size must
            // be set before the copy: curl then copies exactly that many bytes, where it would
            // otherwise stop at the first zero byte.
            auto const& body = r.body ? *r.body : std::string();
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(CURLOPT_COPYPOSTFIELDS, body.c_str());
        } else if (r.method != "GET") {
            set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }

        // curl adds "Expect: 100-continue" to larger POSTs; the servers we talk to need not know it.
        header_list = curl_slist_append(header_list, "Expect:");
        for (auto const& [name, value] : r.headers) {
            // curl takes "X-Name:" as an order to drop the header; "X-Name;" sends it with an
            // empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            header_list = curl_slist_append(header_list, line.c_str());
        }
        set(CURLOPT_HTTPHEADER, header_list);

        for (auto const& entry : options->resolve) {
            resolve_list = curl_slist_append(resolve_list, entry.c_str());
        }
        for (auto const& entry : options->connect_to) {
            connect_list = curl_slist_append(connect_list, entry.c_str());
        }
        if (connect_list) {
            set(CURLOPT_CONNECT_TO, connect_list);
        }
        if (options->extra_ca_file) {
            set(CURLOPT_SSL_CTX_FUNCTION, &Exchange::add_ca_file);
            set(CURLOPT_SSL_CTX_DATA, &*options->extra_ca_file);
        }
        // If no entry can be built, the request still goes on, and on_open_socket then rejects
        // whatever address outside the pinned list the name leads to.
        if (!r.pinned_addresses.empty()) {
            if (auto entry = resolve_entry(r)) {
                resolve_list = curl_slist_append(resolve_list, entry->c_str());
            }
            // A fresh connection every time: a pooled one may have been made to other addresses.
            set(CURLOPT_FRESH_CONNECT, 1L);
            set(CURLOPT_FORBID_REUSE, 1L);
        }

        if (resolve_list) {
            set(CURLOPT_RESOLVE, resolve_list);
        }

        set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Exchange::on_write);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
        set(CURLOPT_XFERINFODATA, this);
        set(CURLOPT_OPENSOCKETFUNCTION, &Exchange::on_open_socket);
        set(CURLOPT_OPENSOCKETDATA, this);
        return ok;
    }

    // "host:port:addr,addr" for CURLOPT_RESOLVE, taken from curl's own reading of the URL so the
    // entry matches the name curl would otherwise look up.
    static std::optional<std::string> resolve_entry(HttpRequest const& r)
    {
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
        if (!url || curl_url_set(url.get(), CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK) {
            return std::nullopt;
        }
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
            return std::nullopt;
        }
        std::string entry = host;
        // The host is copied and freed before the port is asked for, so the early return below
        // leaks nothing.
        curl_free(host);
        // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none: an https URL with
        // the host a.test begins the entry with "a.test:443:".
        if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
            return std::nullopt;
        }
        entry += ":" + std::string(port) + ":";
        curl_free(port);
        bool first = true;
        for (auto const& address : r.pinned_addresses) {
            entry += first ? "" : ",";
            first = false;
            auto text = ip_address_text(address);
            // IPv6 addresses go in brackets, since their own colons would clash with the entry's
            // separators.
            entry += std::holds_alternative<Ipv6Address>(address) ? "[" + text + "]" : text;
        }
        return entry;
    }

    // Turns curl's code into the caller's result. It reads details from the handle, so it has to
    // run before the handle is cleaned up.
    HttpOutcome outcome(CURLcode code) const
    {
        // Comes first because a handler's stop also makes curl fail, with a code that says only
        // that a callback aborted.
        if (stop) {
            return *stop;
        }
        if (code == CURLE_OK) {
            return std::monostate {};
        }
        HttpFailure failure;
        failure.during_body = head_delivered;
        // The connection closed before the announced length had arrived, as when 60 of 100 bytes
        // came.
        failure.cut_short = code == CURLE_PARTIAL_FILE;
        std::string const client_text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        long os_errno = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &os_errno);
        char* peer = nullptr;
        curl_easy_getinfo(handle.get(), CURLINFO_PRIMARY_IP, &peer);
        failure.description = describe_client_failure({ client_failure_cause(code, os_errno, client_text), request->url,
            peer && *peer ? parse_ip_address(peer) : std::nullopt, client_text });
        // Codes in neither group keep the default kind of HttpFailure.
        if (code == CURLE_OPERATION_TIMEDOUT) {
            failure.kind = HttpFailure::Kind::timeout;
        } else if (is_tls_failure(code)) {
            failure.kind = HttpFailure::Kind::tls;
        }
        return failure;
    }
};

HttpOutcome set_up_failure()
{
    return HttpFailure { HttpFailure::Kind::network, "无法初始化 HTTP 客户端", false };
}

}

HttpClient::HttpClient(HttpClientOptions options)
    : m_options(std::move(options))
{
    global_init();
}

HttpOutcome HttpClient::run(HttpRequest const& request, HttpHandlers const& handlers) const
{
    // Lives on the stack at a fixed address, which is enough because curl_easy_perform blocks
    // until the exchange is over.
    Exchange exchange;
    exchange.request = &request;
    exchange.handlers = &handlers;
    exchange.options = &m_options;
    // A failed set-up returns straight away, without a call to on_done; run_all does the same for
    // its requests.
    if (!exchange.set_up()) {
        return set_up_failure();
    }
    auto outcome = exchange.outcome(curl_easy_perform(exchange.handle.get()));
    if (handlers.on_done) {
        handlers.on_done(outcome);
    }
    return outcome;
}

// Drives all exchanges on the calling thread, so the handlers and `on_tick` run there one at a
// time. `handlers` needs an entry for each request, and the outcomes have the order of the
// requests, not of completion.
std::vector<HttpOutcome> HttpClient::run_all(std::span<HttpRequest const> requests,
    std::span<HttpHandlers const> handlers, std::chrono::milliseconds tick, std::function<bool()> const& on_tick,
    Error const& stopped) const
{
    // Filled with `stopped` in advance: exchanges cut off by `on_tick` simply keep that value.
    std::vector<HttpOutcome> outcomes(requests.size(), HttpOutcome { stopped });
    std::vector<std::unique_ptr<Exchange>> exchanges;
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi) {
        std::ranges::fill(outcomes, set_up_failure());
        return outcomes;
    }
    std::vector<bool> running(requests.size(), false);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Allocated one by one, because curl holds pointers into each Exchange and a growing
        // vector would move them.
        auto exchange = std::make_unique<Exchange>();
        exchange->request = &requests[i];
        exchange->handlers = &handlers[i];
        exchange->options = &m_options;
        if (!exchange->set_up() || curl_multi_add_handle(multi.get(), exchange->handle.get()) != CURLM_OK) {
            outcomes[i] = set_up_failure();
        } else {
            // The index travels with the handle, so a finished message can be matched to its
            // request.
            curl_easy_setopt(exchange->handle.get(), CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
            running[i] = true;
        }
        // Stored even when the set-up failed, so that exchanges[i] goes on matching requests[i].
        exchanges.push_back(std::move(exchange));
    }

    auto remove = [&](std::size_t i) {
        curl_multi_remove_handle(multi.get(), exchanges[i]->handle.get());
        running[i] = false;
    };
    auto next_tick = std::chrono::steady_clock::now() + tick;
    int still_running = 1;
    while (std::ranges::find(running, true) != running.end()) {
        curl_multi_perform(multi.get(), &still_running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            void* index = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &index);
            auto i = reinterpret_cast<std::size_t>(index);
            // The message must be read before remove(), as curl invalidates it once its handle is
            // removed.
            outcomes[i] = exchanges[i]->outcome(message->data.result);
            remove(i);
            if (handlers[i].on_done) {
                handlers[i].on_done(outcomes[i]);
            }
        }
        // Without this check the last completion would be followed by a pointless wait for the
        // next tick.
        if (std::ranges::find(running, true) == running.end()) {
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            // Counted from now and not from the missed time, so a slow handler causes no burst of
            // ticks: with a tick of 100 due at 1000 and noticed at 1250, the next is due at 1350.
            next_tick = now + tick;
            if (!on_tick()) {
                // Exchanges detached here get no on_done call; the caller learns of them from the
                // `stopped` outcome.
                for (std::size_t i = 0; i < running.size(); ++i) {
                    if (running[i]) {
                        remove(i);
                    }
                }
                break;
            }
        }
        // The poll returns earlier when a socket has work. Rounding down can give 0, as 0.4 ms
        // does, and the minimum of 1 ms keeps the loop from spinning.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())), nullptr);
    }
    return outcomes;
}

}
