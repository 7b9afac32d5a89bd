/*
 * Tests the local socket through which a second launch hands its request to the running shell. A
 * listener on a temporary path passes each line to the shell's own parser, which answers and hands
 * accepted requests to a list; the tests send raw lines as a client and compare the answers with
 * that list. The rest covers the socket file's life, from its permissions to its removal and
 * replacement, and how its path is derived.
 */
#include "platform/launch_socket.h"
#include "shell/launch_request.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// A listener answering as the shell does, with the requests it accepted.
struct Channel {
    testing_support::TempDir dir;
    std::filesystem::path path { dir.path() / "nimbrel-test.sock" };
    // Guards the accepted requests, which the listener's callback fills while a test waits for its
    // answer.
    std::mutex mutex;
    std::vector<LaunchRequest> accepted;
    // Declared last so that it is destroyed first: its callback uses the mutex and the list above,
    // and its socket lies in the directory.
    std::unique_ptr<LaunchListener> listener;

    Channel()
    {
        auto made = LaunchListener::listen(path, max_launch_request_bytes, [this](std::string const& line) {
            return answer_launch_line(line, [this](LaunchRequest request) {
                std::lock_guard lock(mutex);
                accepted.push_back(std::move(request));
            });
        });
        EXPECT_TRUE(made.has_value()) << made.error().message;
        // A constructor cannot report failure, so the pointer stays null and tests assert on it
        // before going on.
        if (made) {
            listener = std::move(*made);
        }
    }

    // Hands over the requests and leaves the list empty, so a later call sees only what came
    // since.
    std::vector<LaunchRequest> taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(accepted, {});
    }
};

TEST(LaunchChannel, OnlyRequestsOfTheRightFormAreAccepted)
{
    Channel channel;
    ASSERT_TRUE(channel.listener);
    struct Case {
        std::string line;
        std::string answer;
    };
    std::string const over_long = "open " + std::string(200, 'a') + "\n";
    // The identifier must be exactly 16 lowercase hexadecimal digits after a single space, with a
    // bare newline at the end: 15 digits, 17 digits and capitals are all refused. The case with a
    // zero byte gives its length, 7, because the string would otherwise end at that byte.
    Case const cases[] = {
        { "panel\n", "ok\n" },
        { "open 0123456789abcdef\n", "ok\n" },
        { "panel", "refused\n" },
        { "panel\r\n", "refused\n" },
        { "PANEL\n", "refused\n" },
        { "open\n", "refused\n" },
        { "open 0123456789ABCDEF\n", "refused\n" },
        { "open 0123456789abcde\n", "refused\n" },
        { "open 0123456789abcdef0\n", "refused\n" },
        { "open ../../etc/passwd\n", "refused\n" },
        { "open  0123456789abcdef\n", "refused\n" },
        { "quit\n", "refused\n" },
        { std::string("panel\0\n", 7), "refused\n" },
        { "", "refused\n" },
    };
    for (auto const& c : cases) {
        auto answer = send_launch_line(channel.path, c.line, 5s);
        // A refusal is still an answer, so the call itself has to succeed for the refused lines
        // too.
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(*answer, c.answer) << '"' << c.line << '"';
    }
    EXPECT_EQ(channel.taken(),
        (std::vector<LaunchRequest> {
            { LaunchRequest::Kind::panel, {} }, { LaunchRequest::Kind::open_app, "0123456789abcdef" } }));

    // A line past the longest request gets no answer at all.
    auto dropped = send_launch_line(channel.path, over_long, 5s);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().message, "no answer from " + channel.path.string());
    EXPECT_TRUE(channel.taken().empty());
}

TEST(LaunchChannel, TheSocketIsTheOwnersAloneAndGoesWithTheListener)
{
    auto channel = std::make_unique<Channel>();
    ASSERT_TRUE(channel->listener);
    // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
    struct stat info { };
    ASSERT_EQ(::lstat(channel->path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A stale socket of a shell that is gone is replaced; a plain file under the name is not.
    auto const path = channel->path;
    // Destroying the listener removes the socket file, so a later client fails at connect instead
    // of waiting.
    channel->listener.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    auto refused = send_launch_line(path, "panel\n", 1s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "connect " + path.string() + ": No such file or directory");

    // Binding creates the file and closing the descriptor leaves it there with nobody listening,
    // just as a shell that crashed would.
    int const stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    auto again = LaunchListener::listen(path, max_launch_request_bytes, [](std::string const&) { return "ok\n"; });
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(send_launch_line(path, "panel\n", 5s).value_or(""), "ok\n");
    again->reset();

    std::filesystem::path const plain = channel->dir.path() / "plain";
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // listener tries the path.
    std::ofstream(plain) << "x";
    auto not_ours = LaunchListener::listen(plain, max_launch_request_bytes, [](std::string const&) { return ""; });
    ASSERT_FALSE(not_ours.has_value());
    EXPECT_EQ(not_ours.error().message, "not our socket: " + plain.string());
}

TEST(LaunchChannel, TheSocketPathIsPerConfigurationAndFitsAnAddress)
{
    auto const a = launch_socket_path("/run/user/1000", "/home/a/.config/Nimbrel");
    auto const b = launch_socket_path("/run/user/1000", "/home/b/.config/Nimbrel");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->parent_path(), "/run/user/1000");
    EXPECT_TRUE(a->filename().string().starts_with("nimbrel-"));
    // The name depends on the directory meant, not its spelling: a trailing slash must not give
    // the same configuration a second socket.
    EXPECT_EQ(launch_socket_path("/run/user/1000", "/home/a/.config/Nimbrel/"), a) << "the same directory";
    EXPECT_FALSE(launch_socket_path(std::nullopt, "/home/a/.config/Nimbrel"));
    EXPECT_FALSE(launch_socket_path("relative/run", "/home/a/.config/Nimbrel"));
    // The directory has 91 characters, and "/nimbrel-" brings the path to 100 before the rest of
    // the name. A Linux socket address holds 108 bytes with the terminator.
    EXPECT_FALSE(launch_socket_path("/" + std::string(90, 'r'), "/home/a/.config/Nimbrel"));
}

}
}
