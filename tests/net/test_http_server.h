#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the network tests. Written on raw sockets so a test can
// make it lie in exactly the way it needs: a declared length that is too short or too long, a cut
// in the middle of the body, a Content-Range that does not match, a slow trickle.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::test {

struct TestRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;

    std::string header(std::string const& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Fills `out` with the body bytes that start at `offset`.
using BodyGenerator = std::function<void(std::uint64_t offset, std::span<char> out)>;

struct TestResponse {
    int status { 200 };
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // used when `generate` is empty
    BodyGenerator generate;
    std::uint64_t generate_offset { 0 };
    std::uint64_t generate_length { 0 };
    std::optional<std::uint64_t> content_length; // declared; the real length when absent
    std::optional<std::uint64_t> cut_after; // close the connection after this many body bytes
    std::uint64_t bytes_per_second { 0 }; // 0: as fast as possible
    // Called (on the server's thread) after each block of body written, with the bytes so far.
    std::function<void(std::uint64_t)> after_block;

    std::uint64_t length() const { return generate ? generate_length : body.size(); }
};

using TestHandler = std::function<TestResponse(TestRequest const&)>;

class TestHttpServer {
public:
    explicit TestHttpServer(TestHandler handler)
        : m_handler(std::move(handler))
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listen, 64);
        socklen_t length = sizeof address;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    TestHttpServer(TestHttpServer const&) = delete;
    TestHttpServer& operator=(TestHttpServer const&) = delete;

    ~TestHttpServer()
    {
        m_stopping = true;
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_acceptor.join();
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_open) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        for (auto& thread : m_connections) {
            thread.join();
        }
    }

    std::uint16_t port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string url(std::string const& path) const { return origin() + path; }

    std::vector<TestRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void accept_loop()
    {
        while (!m_stopping) {
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (m_stopping) {
                    return;
                }
                continue;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(m_mutex);
            m_open.push_back(fd);
            m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool send_all(int fd, char const* data, std::size_t size)
    {
        while (size > 0) {
            auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    void serve(int fd)
    {
        std::string buffer;
        char chunk[8192];
        bool open = true;
        while (open) {
            auto end = buffer.find("\r\n\r\n");
            while (end == std::string::npos) {
                auto got = recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    open = false;
                    break;
                }
                buffer.append(chunk, static_cast<std::size_t>(got));
                end = buffer.find("\r\n\r\n");
            }
            if (!open) {
                break;
            }
            TestRequest request;
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            auto line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            auto space1 = first.find(' ');
            auto space2 = first.find(' ', space1 + 1);
            request.method = first.substr(0, space1);
            request.target = first.substr(space1 + 1, space2 - space1 - 1);
            std::size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
            while (position < head.size()) {
                auto next = head.find("\r\n", position);
                if (next == std::string::npos) {
                    next = head.size();
                }
                std::string line = head.substr(position, next - position);
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
                    auto value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    request.headers[name] = value;
                }
                position = next + 2;
            }
            std::size_t body_length = 0;
            if (auto length = request.header("content-length"); !length.empty()) {
                std::from_chars(length.data(), length.data() + length.size(), body_length);
            }
            while (buffer.size() < body_length) {
                auto got = recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    open = false;
                    break;
                }
                buffer.append(chunk, static_cast<std::size_t>(got));
            }
            if (!open) {
                break;
            }
            request.body = buffer.substr(0, body_length);
            buffer.erase(0, body_length);
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            open = respond(fd, m_handler(request), request.method == "HEAD");
        }
        {
            std::lock_guard lock(m_mutex);
            std::erase(m_open, fd);
        }
        close(fd);
    }

    // Writes the response; false when the connection must close afterwards.
    bool respond(int fd, TestResponse const& response, bool head_only)
    {
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " X\r\n";
        bool has_length = false;
        for (auto const& [name, value] : response.headers) {
            head += name + ": " + value + "\r\n";
        }
        std::uint64_t actual = response.length();
        std::uint64_t declared = response.content_length.value_or(actual);
        if (response.status != 204 && response.status != 304) {
            head += "Content-Length: " + std::to_string(declared) + "\r\n";
            has_length = true;
        }
        bool closing = response.cut_after.has_value() || declared != actual;
        if (closing) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        if (!send_all(fd, head.data(), head.size())) {
            return false;
        }
        if (head_only || !has_length) {
            return !closing;
        }
        std::uint64_t limit = std::min(actual, response.cut_after.value_or(actual));
        auto started = std::chrono::steady_clock::now();
        std::vector<char> block(64 * 1024);
        std::uint64_t sent = 0;
        while (sent < limit && !m_stopping) {
            auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - sent));
            if (response.bytes_per_second) {
                size = static_cast<std::size_t>(
                    std::min<std::uint64_t>(size, std::max<std::uint64_t>(1, response.bytes_per_second / 20)));
            }
            if (response.generate) {
                response.generate(response.generate_offset + sent, { block.data(), size });
            } else {
                std::copy_n(response.body.data() + sent, size, block.data());
            }
            if (!send_all(fd, block.data(), size)) {
                return false;
            }
            sent += size;
            if (response.after_block) {
                response.after_block(sent);
            }
            if (response.bytes_per_second) {
                auto due = started + std::chrono::microseconds(sent * 1'000'000 / response.bytes_per_second);
                std::this_thread::sleep_until(due);
            }
        }
        if (closing) {
            shutdown(fd, SHUT_WR);
            return false;
        }
        return true;
    }

    TestHandler m_handler;
    int m_listen { -1 };
    std::uint16_t m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<int> m_open;
    std::vector<TestRequest> m_requests;
};

// A deterministic pseudo-random body with a recognisable file header in front.
inline BodyGenerator patterned_body(std::string prefix)
{
    return [prefix = std::move(prefix)](std::uint64_t offset, std::span<char> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto at = offset + i;
            if (at < prefix.size()) {
                out[i] = prefix[static_cast<std::size_t>(at)];
            } else {
                std::uint64_t x = at * 0x9E3779B97F4A7C15ull;
                out[i] = static_cast<char>((x >> 29) ^ (x >> 47));
            }
        }
    };
}

// Serves `size` bytes of `generate` with Range support (single ranges "bytes=S-" and "bytes=S-E").
inline TestResponse serve_ranges(TestRequest const& request, BodyGenerator generate, std::uint64_t size,
    std::vector<std::pair<std::string, std::string>> headers = { { "Content-Type", "application/octet-stream" } })
{
    TestResponse response;
    response.headers = std::move(headers);
    response.generate = std::move(generate);
    auto range = request.header("range");
    if (range.starts_with("bytes=")) {
        auto range_text = range.substr(6);
        auto dash = range_text.find('-');
        std::uint64_t start = 0;
        std::uint64_t end = size - 1;
        std::from_chars(range_text.data(), range_text.data() + dash, start);
        if (dash + 1 < range_text.size()) {
            std::from_chars(range_text.data() + dash + 1, range_text.data() + range_text.size(), end);
        }
        end = std::min(end, size - 1);
        if (start >= size) {
            response.status = 416;
            response.generate = {};
            return response;
        }
        response.status = 206;
        response.headers.emplace_back(
            "Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
        response.generate_offset = start;
        response.generate_length = end - start + 1;
        return response;
    }
    response.generate_length = size;
    return response;
}

}
