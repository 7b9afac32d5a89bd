// How GTK web views draw: the panel's software views stay on the CPU whatever the page does, and
// an on-demand view moves to the GPU exactly when its page plays a video or asks for WebGL.

#include "platform/gtk/gtk_backend.h"
#include "support/temp_dir.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// The page takes the steps in order and reports each after it, so the view's drawing can be read
// between them: the channel and the watch post through one connection, in order. CLIP stands for
// the test clip's data URL.
constexpr char video_page[] = R"html(<!doctype html><html><body><canvas id="c"></canvas><script>
  document.getElementById('c').getContext('2d');
  window.ipc.postMessage('2d canvas');
  var video = document.createElement('video');
  document.body.appendChild(video);
  video.addEventListener('play', function () { window.ipc.postMessage('video played'); });
  video.muted = true;
  video.src = 'CLIP';
  video.play().catch(function () {});
</script></body></html>)html";

constexpr char webgl_page[] = R"html(<!doctype html><html><body><canvas id="c"></canvas><script>
  window.ipc.postMessage('before');
  document.getElementById('c').getContext('webgl');
  window.ipc.postMessage('webgl');
</script></body></html>)html";

struct Case {
    char const* name;
    Compositing option;
    char const* html;
    // The drawing seen when each step's message arrives.
    std::vector<std::pair<std::string, Compositing>> seen;
};

class GtkCompositing : public testing::TestWithParam<Case> { };

TEST_P(GtkCompositing, DrawsOnTheGpuOnlyWhenThePageNeedsIt)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    testing_support::TempDir temp;
    auto platform = create_gtk_platform({ .autostart_file = temp.path() / "autostart.desktop" });
    ASSERT_TRUE(platform.has_value()) << platform.error().message;
    auto window = (*platform)->create_window({ .title = "compositing", .inner_size = { 300, 200 } });
    ASSERT_TRUE(window.has_value()) << window.error().message;

    Case const& c = GetParam();
    std::vector<std::pair<std::string, Compositing>> seen;
    WebView* view = nullptr;
    auto created = (*window)->attach_web_view({ .profile_dir = temp.path(),
        .compositing = c.option,
        .on_message = [&](PageMessage const& m) { seen.emplace_back(m.text, view->compositing()); } });
    ASSERT_TRUE(created.has_value()) << created.error().message;
    view = *created;
    EXPECT_EQ(
        view->compositing(), c.option == Compositing::accelerated ? Compositing::accelerated : Compositing::software);
    std::string html = c.html;
    if (auto const at = html.find("CLIP"); at != std::string::npos) {
        std::ifstream in(
            std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests" / "data" / "platform" / "clip-16x16-vp8.webm",
            std::ios::binary);
        std::string const clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(clip.empty());
        html.replace(at, 4, "data:video/webm;base64," + base64_encode(clip));
    }
    view->load_html(html, "http://127.0.0.1/");

    // Ticks the loop until every step has been seen or the time is up.
    Platform& desktop = **platform;
    std::atomic<bool> stop { false };
    auto proxy = desktop.proxy();
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    std::thread ticker([&, proxy]() mutable {
        while (!stop) {
            std::this_thread::sleep_for(20ms);
            proxy.post([&] {
                if (seen.size() >= c.seen.size() || std::chrono::steady_clock::now() > deadline)
                    desktop.quit(0);
            });
        }
    });
    desktop.run();
    stop = true;
    ticker.join();
    EXPECT_EQ(seen, c.seen);
}

INSTANTIATE_TEST_SUITE_P(Pages, GtkCompositing,
    testing::Values(Case { "OnDemandVideo", Compositing::on_demand, video_page,
                        { { "2d canvas", Compositing::software }, { "video played", Compositing::accelerated } } },
        Case { "OnDemandWebgl", Compositing::on_demand, webgl_page,
            { { "before", Compositing::software }, { "webgl", Compositing::accelerated } } },
        Case { "SoftwareKeepsTheCpu", Compositing::software, video_page,
            { { "2d canvas", Compositing::software }, { "video played", Compositing::software } } },
        Case { "SoftwareKeepsTheCpuForWebgl", Compositing::software, webgl_page,
            { { "before", Compositing::software }, { "webgl", Compositing::software } } },
        Case { "AcceleratedFromTheStart", Compositing::accelerated, webgl_page,
            { { "before", Compositing::accelerated }, { "webgl", Compositing::accelerated } } }),
    [](testing::TestParamInfo<Case> const& param) { return std::string(param.param.name); });

}
}
