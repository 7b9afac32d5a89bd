#include "platform/posix/media_listener.h"

#include "util/random.h"
#include "util/text.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

namespace {

constexpr std::size_t block_size = 256 * 1024;

// Any local process can connect. Connections still sending their request (headers not complete)
// are bounded in number and time, the oldest closed first, so connections that trickle or idle
// cannot keep the app's own requests out; a connection answering a request is never cut.
constexpr unsigned connection_limit = 256;
constexpr std::size_t waiting_limit = 32;
constexpr auto header_timeout = std::chrono::seconds(10);
// Without a byte either way for this long, the library closes the connection.
constexpr unsigned idle_timeout_seconds = 30;

struct Counters {
    std::atomic<std::uint64_t> requests { 0 };
    std::atomic<std::uint64_t> ranged { 0 };
    std::atomic<std::uint64_t> partial { 0 };
    std::atomic<std::uint64_t> furthest_partial_start { 0 };
};
Counters counters;

void count(MediaRequest const& request, MediaResponse const& response)
{
    counters.requests.fetch_add(1, std::memory_order_relaxed);
    if (request.header("Range")) {
        counters.ranged.fetch_add(1, std::memory_order_relaxed);
    }
    if (response.status != 206) {
        return;
    }
    counters.partial.fetch_add(1, std::memory_order_relaxed);
    // "bytes FIRST-LAST/SIZE"
    auto range = response.header("Content-Range").value_or("");
    std::uint64_t first = 0;
    if (range.starts_with("bytes ")) {
        std::from_chars(range.data() + 6, range.data() + range.size(), first);
    }
    auto furthest = counters.furthest_partial_start.load(std::memory_order_relaxed);
    while (first > furthest && !counters.furthest_partial_start.compare_exchange_weak(furthest, first)) { }
}

// The listener's connections, by the library's handle: the socket, and since when the connection
// has been waiting for a request (none while one is answered). Closing one shuts its socket down,
// which its own thread sees as the end of the connection; the descriptor stays the library's.
class ConnectionTable {
public:
    using Time = std::chrono::steady_clock::time_point;

    void started(MHD_Connection* connection, int fd)
    {
        auto const now = std::chrono::steady_clock::now();
        std::lock_guard lock(m_mutex);
        m_connections[connection] = Entry { fd, now, false };
        close_stale(now);
    }
    void closed(MHD_Connection* connection)
    {
        std::lock_guard lock(m_mutex);
        m_connections.erase(connection);
    }
    void request_began(MHD_Connection* connection)
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_connections.find(connection); it != m_connections.end()) {
            it->second.waiting_since.reset();
        }
    }
    void request_ended(MHD_Connection* connection)
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_connections.find(connection); it != m_connections.end()) {
            it->second.waiting_since = std::chrono::steady_clock::now();
        }
    }

private:
    struct Entry {
        int fd { -1 };
        std::optional<Time> waiting_since;
        bool shut { false };
    };

    // A connection's entry goes (`closed`) before the library closes its descriptor, so a
    // descriptor found here is still that connection's.
    void close_stale(Time now)
    {
        std::vector<std::pair<Time, Entry*>> waiting;
        for (auto& [connection, entry] : m_connections) {
            if (entry.shut || !entry.waiting_since) {
                continue;
            }
            if (now - *entry.waiting_since >= header_timeout) {
                shut(entry);
            } else {
                waiting.emplace_back(*entry.waiting_since, &entry);
            }
        }
        if (waiting.size() <= waiting_limit) {
            return;
        }
        std::ranges::sort(waiting, {}, &std::pair<Time, Entry*>::first);
        for (std::size_t i = 0; i + waiting_limit < waiting.size(); ++i) {
            shut(*waiting[i].second);
        }
    }
    static void shut(Entry& entry)
    {
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.shut = true;
    }

    std::mutex m_mutex;
    std::map<MHD_Connection*, Entry> m_connections;
};

// The random first segment of every address the listener serves: only the app's own pages are
// handed it (through `base_url`), so a guess from another process or site is turned away before
// any lookup of a handle.
std::string random_path_segment()
{
    unsigned char bytes[16];
    fill_random(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string segment;
    for (unsigned char byte : bytes) {
        segment += digits[byte >> 4];
        segment += digits[byte & 0xF];
    }
    return segment;
}

// Compared in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

class MediaListener final : public MediaTransport {
public:
    explicit MediaListener(MediaHandler handler)
        : m_handler(std::move(handler))
        , m_prefix("/" + random_path_segment())
    {
    }
    ~MediaListener() override
    {
        if (m_daemon != nullptr) {
            MHD_stop_daemon(m_daemon);
        }
    }

    Result<void> start()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ITC, 0,
            nullptr, nullptr, &MediaListener::on_request, this, MHD_OPTION_SOCK_ADDR,
            reinterpret_cast<sockaddr const*>(&address), MHD_OPTION_CONNECTION_LIMIT, connection_limit,
            MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_seconds, MHD_OPTION_NOTIFY_CONNECTION,
            &MediaListener::on_connection, this, MHD_OPTION_NOTIFY_COMPLETED, &MediaListener::on_completed, this,
            MHD_OPTION_END);
        if (m_daemon == nullptr) {
            return Error::io("启动媒体服务失败");
        }
        auto const* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
        if (info == nullptr || info->port == 0) {
            return Error::io("启动媒体服务失败: 无法取得端口");
        }
        m_host = "127.0.0.1:" + std::to_string(info->port);
        return {};
    }

    std::string base_url() const override { return "http://" + m_host + m_prefix + "/m/"; }

private:
    static MHD_Result collect_header(void* cls, MHD_ValueKind, char const* key, char const* value)
    {
        auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
        headers->emplace_back(key, value != nullptr ? value : "");
        return MHD_YES;
    }

    static ssize_t read_body(void* cls, uint64_t, char* buffer, size_t capacity)
    {
        auto* body = static_cast<std::function<std::int64_t(std::uint8_t*, std::size_t)>*>(cls);
        auto got = (*body)(reinterpret_cast<std::uint8_t*>(buffer), capacity);
        if (got < 0) {
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        if (got == 0) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        return static_cast<ssize_t>(got);
    }

    static void free_body(void* cls)
    {
        delete static_cast<std::function<std::int64_t(std::uint8_t*, std::size_t)>*>(cls);
    }

    static ssize_t no_body(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_WITH_ERROR; }

    static void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
    {
        auto* self = static_cast<MediaListener*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self->m_connections.closed(connection);
            return;
        }
        auto const* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info != nullptr) {
            self->m_connections.started(connection, info->connect_fd);
        }
    }

    static void on_completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode)
    {
        static_cast<MediaListener*>(cls)->m_connections.request_ended(connection);
    }

    // The body goes through the handler's reader, never the library's sendfile path: that one
    // spins on a file that shrinks while it is sent (the kernel keeps answering "nothing more"),
    // where the reader ends the response.
    static MHD_Result queue(MHD_Connection* connection, MediaResponse response, bool close = false)
    {
        MHD_Response* answer = nullptr;
        if (response.body) {
            auto* body = new std::function<std::int64_t(std::uint8_t*, std::size_t)>(std::move(response.body));
            answer = MHD_create_response_from_callback(response.content_length, block_size, read_body, body, free_body);
            if (answer == nullptr) {
                delete body;
            }
        } else if (answer == nullptr && response.content_length > 0) {
            // HEAD: the length of the body that a GET would carry, and no body.
            answer = MHD_create_response_from_callback(response.content_length, block_size, no_body, nullptr, nullptr);
        } else if (answer == nullptr) {
            answer = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        }
        if (answer == nullptr) {
            return MHD_NO;
        }
        for (auto const& [name, value] : response.headers) {
            // The library writes Content-Length from the response's size itself.
            if (lower_ascii(name) == "content-length") {
                continue;
            }
            MHD_add_response_header(answer, name.c_str(), value.c_str());
        }
        if (close) {
            MHD_add_response_header(answer, MHD_HTTP_HEADER_CONNECTION, "close");
        }
        auto queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), answer);
        MHD_destroy_response(answer);
        return queued;
    }

    static MHD_Result on_request(void* cls, MHD_Connection* connection, char const* url, char const* method,
        char const*, char const*, size_t* upload_size, void** request_state)
    {
        static int started;
        if (*request_state == nullptr) {
            *request_state = &started;
            return MHD_YES;
        }
        if (*upload_size != 0) {
            // No request of the media protocol has a body; whatever comes is dropped.
            *upload_size = 0;
            return MHD_YES;
        }
        auto* self = static_cast<MediaListener*>(cls);
        self->m_connections.request_began(connection);
        MediaRequest request;
        request.method = method;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &request.headers);
        auto host = request.header("Host");
        if (!host || lower_ascii(*host) != self->m_host) {
            MediaResponse refused;
            refused.status = 403;
            return queue(connection, std::move(refused), true);
        }
        // Turned away unseen by the handler (no lookup, no audit record), and the connection
        // closed: a stranger gets nothing to hold on to.
        std::string_view path = url;
        if (!path.starts_with("/")
            || !same_secret(path.substr(0, std::min(path.size(), self->m_prefix.size())), self->m_prefix)
            || !path.substr(self->m_prefix.size()).starts_with("/")) {
            MediaResponse missing;
            missing.status = 404;
            return queue(connection, std::move(missing), true);
        }
        request.path = std::string(path.substr(self->m_prefix.size()));
        auto response = self->m_handler(request);
        count(request, response);
        return queue(connection, std::move(response));
    }

    MediaHandler m_handler;
    std::string m_prefix;
    ConnectionTable m_connections;
    MHD_Daemon* m_daemon { nullptr };
    std::string m_host;
};

}

MediaListenerCounts media_listener_counts()
{
    return { counters.requests.load(), counters.ranged.load(), counters.partial.load(),
        counters.furthest_partial_start.load() };
}

Result<std::unique_ptr<MediaTransport>> start_media_listener(MediaHandler handler)
{
    auto listener = std::make_unique<MediaListener>(std::move(handler));
    TRY(listener->start());
    return std::unique_ptr<MediaTransport>(std::move(listener));
}

}
