// The loopback media listener, spoken to over real HTTP on 127.0.0.1 with the core's handler
// behind it.

#include "capability/capability_fixture.h"
#include "media/media_capabilities.h"
#include "platform/posix/media_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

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

    // "http://127.0.0.1:PORT" and "/m/<id>" of the handle's address.
    std::pair<std::string, std::string> split_url() const
    {
        auto path = url.find("/m/");
        return { url.substr(0, path), url.substr(path) };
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

    auto missing = client.Get("/m/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(requests, 6);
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
