#include "platform/posix/media_listener.h"

#include "util/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>

namespace nimbrel {

namespace {

constexpr std::size_t block_size = 256 * 1024;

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

class MediaListener final : public MediaTransport {
public:
    explicit MediaListener(MediaHandler handler)
        : m_handler(std::move(handler))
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
            reinterpret_cast<sockaddr const*>(&address), MHD_OPTION_CONNECTION_LIMIT, 256u,
            MHD_OPTION_CONNECTION_TIMEOUT, 120u, MHD_OPTION_END);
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

    std::string base_url() const override { return "http://" + m_host + "/m/"; }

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

    // The body sent from the file by the kernel (sendfile), without a copy through this process;
    // null when the descriptor cannot be taken over.
    static MHD_Response* from_file(MediaResponse const& response)
    {
        int fd = ::fcntl(response.file->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return nullptr;
        }
        MHD_Response* answer
            = MHD_create_response_from_fd_at_offset64(response.content_length, fd, response.file->offset);
        if (answer == nullptr) {
            ::close(fd);
        }
        return answer;
    }

    static MHD_Result queue(MHD_Connection* connection, MediaResponse response)
    {
        MHD_Response* answer = nullptr;
        if (response.file && response.body) {
            answer = from_file(response);
        }
        if (answer == nullptr && response.body) {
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
        MediaRequest request;
        request.method = method;
        request.path = url;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &request.headers);
        auto host = request.header("Host");
        if (!host || lower_ascii(*host) != self->m_host) {
            MediaResponse refused;
            refused.status = 403;
            return queue(connection, std::move(refused));
        }
        auto response = self->m_handler(request);
        count(request, response);
        return queue(connection, std::move(response));
    }

    MediaHandler m_handler;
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
