// The loopback media listener, spoken to over real HTTP on 127.0.0.1 with the core's handler
// behind it.

#include "capability/capability_fixture.h"
#include "media/media_capabilities.h"
#include "media/media_protocol.h"
#include "platform/posix/media_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace nimbrel {
namespace {

using capability_testing::CapabilityFixture;
using testing_support::write_file;

class MediaListener : public CapabilityFixture {
protected:
    void SetUp() override
    {
        CapabilityFixture::SetUp();
        for (std::size_t i = 0; i < 9 * 1024 * 1024; ++i) {
            content += static_cast<char>(i * 7 % 251);
        }
        write_file(own() / "track.wav", content);
        MediaContext media { "a1", "https://a.example", data_root / "shell.db", data_root, &*audit,
            [] { return capability_testing::now; } };
        auto started = start_media_listener([media, this](MediaRequest const& request) {
            ++requests;
            return handle_media_request(media, request);
        });
        ASSERT_TRUE(started) << started.error().message;
        transport = std::move(*started);

        auto ctx = context();
        auto opened = media_open(ctx, { { "dir", "own" }, { "rel", "track.wav" } }, transport->base_url(),
            [] { return capability_testing::now; });
        ASSERT_TRUE(opened);
        url = (*opened)["url"];
    }

    // "http://127.0.0.1:PORT" and "/<prefix>/m/<id>" of the handle's address.
    std::pair<std::string, std::string> split_url() const { return split(url); }
    static std::pair<std::string, std::string> split(std::string const& address)
    {
        auto path = address.find('/', std::string_view("http://").size());
        return { address.substr(0, path), address.substr(path) };
    }
    int port() const { return std::stoi(split_url().first.substr(std::string_view("http://127.0.0.1:").size())); }

    // The address of another file of the app's own folder.
    std::string open_url(std::string const& rel)
    {
        auto ctx = context();
        auto opened = media_open(
            ctx, { { "dir", "own" }, { "rel", rel } }, transport->base_url(), [] { return capability_testing::now; });
        EXPECT_TRUE(opened);
        return opened ? (*opened)["url"].get<std::string>() : std::string();
    }

    std::string content;
    std::unique_ptr<MediaTransport> transport;
    std::string url;
    std::atomic<int> requests { 0 };
};

TEST_F(MediaListener, ServesRangesOverLoopbackHttp)
{
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:"));
    auto [host, path] = split_url();
    httplib::Client client(host);

    auto ranged = client.Get(path, { { "Range", "bytes=100-199" } });
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, content.substr(100, 100));
    EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes 100-199/" + std::to_string(content.size()));
    EXPECT_EQ(ranged->get_header_value("Content-Length"), "100");
    EXPECT_EQ(ranged->get_header_value("Access-Control-Allow-Origin"), "https://a.example");
    EXPECT_EQ(ranged->get_header_value("Content-Type"), "audio/wav");

    // An open-ended range of several MiB arrives whole, streamed in blocks.
    auto tail = client.Get(path, { { "Range", "bytes=1000-" } });
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, content.substr(1000));

    auto whole = client.Get(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), content.size());

    auto head = client.Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(head->body.empty());

    auto unsatisfiable = client.Get(path, { { "Range", "bytes=99999999-" } });
    ASSERT_TRUE(unsatisfiable);
    EXPECT_EQ(unsatisfiable->status, 416);
    EXPECT_EQ(unsatisfiable->get_header_value("Content-Range"), "bytes */" + std::to_string(content.size()));

    auto missing = client.Get(path.substr(0, path.find("/m/")) + "/m/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(requests, 6);
}

// Any local process or web page can reach the port: without the listener's own random first
// segment a request is answered 404 before any handle lookup and leaves no audit record (guessed
// handles used to fill the day's audit file).
TEST_F(MediaListener, AddressesWithoutItsPrefixAreTurnedAwayUnseen)
{
    auto [host, path] = split_url();
    auto const id_path = path.substr(path.find("/m/"));
    auto const prefix = path.substr(0, path.find("/m/"));
    ASSERT_EQ(prefix.size(), 33u) << "a slash and 128 random bits";
    std::size_t const records_before = audit_records().size();
    httplib::Client client(host);
    std::string wrong = prefix;
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    for (std::string const& bad : std::vector<std::string> { id_path, "/m/nothing", wrong + id_path, prefix,
             prefix + "x" + id_path, prefix.substr(0, 10) + id_path, "/" + id_path }) {
        auto response = client.Get(bad);
        ASSERT_TRUE(response) << bad;
        EXPECT_EQ(response->status, 404) << bad;
    }
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(audit_records().size(), records_before);

    auto right = client.Get(path, { { "Range", "bytes=0-9" } });
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 206);
    EXPECT_EQ(requests, 1);
}

// A raw connection to the listener, for what an HTTP client library will not do.
class RawConnection {
public:
    explicit RawConnection(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(m_fd); }
    RawConnection(RawConnection const&) = delete;
    RawConnection& operator=(RawConnection const&) = delete;

    bool connected() const { return m_connected; }
    void send(std::string_view text) { (void)::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // Reads until `wanted` bytes came or the peer ended the connection; false at the deadline.
    bool read_until_end(std::string& got, std::size_t wanted, std::chrono::seconds limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (got.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            pollfd ready { m_fd, POLLIN, 0 };
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            auto n = ::recv(m_fd, buffer, std::min(sizeof buffer, wanted - got.size()), 0);
            if (n <= 0) {
                return true;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got.size() >= wanted;
    }

private:
    int m_fd { -1 };
    bool m_connected { false };
};

// A file cut short while it was being sent used to leave the connection's thread spinning until
// the window closed, the client long gone. The response ends instead.
TEST_F(MediaListener, AFileThatShrinksWhileSentEndsTheResponse)
{
    auto const file = own() / "long.wav";
    std::uint64_t const size = 256ull * 1024 * 1024; // far more than the socket buffers hold
    write_file(file, "");
    std::filesystem::resize_file(file, size);
    auto const [host, path] = split(open_url("long.wav"));

    RawConnection connection(port());
    ASSERT_TRUE(connection.connected());
    connection.send("GET " + path + " HTTP/1.1\r\nHost: " + host.substr(7) + "\r\nRange: bytes=0-\r\n\r\n");
    std::string got;
    connection.read_until_end(got, 1024 * 1024, std::chrono::seconds(60));
    ASSERT_EQ(got.size(), 1024u * 1024) << "the response started";
    ASSERT_TRUE(got.starts_with("HTTP/1.1 206")) << got.substr(0, 100);
    std::filesystem::resize_file(file, 2 * 1024 * 1024);
    got.clear();
    EXPECT_TRUE(connection.read_until_end(got, size, std::chrono::seconds(60)))
        << "the connection is still open after " << got.size() << " more bytes";
    EXPECT_LT(got.size(), size);
}

// Local processes holding connections open and trickling their requests used to fill every
// connection the listener takes, and the app's own requests waited for as long as they lasted.
TEST_F(MediaListener, StrangersHoldingConnectionsDoNotKeepTheAppOut)
{
    std::vector<std::unique_ptr<RawConnection>> strangers;
    for (int i = 0; i < 300; ++i) {
        strangers.push_back(std::make_unique<RawConnection>(port()));
        strangers.back()->send("GET /"); // and never more
    }
    auto [host, path] = split_url();
    httplib::Client client(host);
    client.set_connection_timeout(20);
    client.set_read_timeout(20);
    auto response = client.Get(path, { { "Range", "bytes=0-99" } });
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, 206);
    EXPECT_EQ(response->body, content.substr(0, 100));
}

// A page of another site that rebinds its name to 127.0.0.1 still sends its own name as Host.
TEST_F(MediaListener, RefusesForeignHostNames)
{
    auto [host, path] = split_url();
    httplib::Client client(host);
    for (std::string bad : { "evil.example", "localhost:1", "127.0.0.1" }) {
        auto response = client.Get(path, { { "Host", bad } });
        ASSERT_TRUE(response) << bad;
        EXPECT_EQ(response->status, 403) << bad;
    }
    EXPECT_EQ(requests, 0);
}

TEST_F(MediaListener, ClosingTheTransportClosesTheListener)
{
    auto [host, path] = split_url();
    transport.reset();
    httplib::Client client(host);
    client.set_connection_timeout(2);
    EXPECT_FALSE(client.Get(path));
}

}
}
