// Files and media in the real shell, in this process on the GTK backend: an app served from a
// loopback HTTP server plays a song from its own directory through a media handle in a real
// <audio> element and seeks in it (the web view's range requests reach the listener), plays and
// seeks a video of over 100 MiB in a <video> element, asks for a
// folder that is picked in the real GTK folder dialog, then lists, reads and writes files in its
// own directory and in the picked folder. Run inside xvfb-run and dbus-run-session (the test
// script does).

#include "capability/dir_capabilities.h"
#include "config/config.h"
#include "db/schema.h"
#include "db/store.h"
#include "e2e_support.h"
#include "in_process.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/posix/media_listener.h"
#include "report_server.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "util/ids.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// A WAV of `seconds` seconds of 22,050 Hz mono 16-bit audio: a tone for the first three seconds,
// silence after (left as a hole, so a long file costs no disk).
void write_wav(std::filesystem::path const& file, std::uint32_t seconds)
{
    constexpr std::uint32_t rate = 22'050;
    std::uint32_t const data_size = rate * 2 * seconds;
    std::string bytes;
    auto u32 = [&bytes](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes += static_cast<char>((v >> (8 * i)) & 0xff);
        }
    };
    auto u16 = [&bytes](std::uint16_t v) {
        bytes += static_cast<char>(v & 0xff);
        bytes += static_cast<char>(v >> 8);
    };
    bytes += "RIFF";
    u32(36 + data_size);
    bytes += "WAVEfmt ";
    u32(16);
    u16(1); // PCM
    u16(1); // mono
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    bytes += "data";
    u32(data_size);
    for (std::uint32_t i = 0; i < rate * 3; ++i) {
        // A square wave of 441 Hz, quietly.
        u16(static_cast<std::uint16_t>((i / 25) % 2 == 0 ? 3000 : -3000));
    }
    {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
    }
    std::filesystem::resize_file(file, 44 + data_size);
}

// Long enough that the seek lands far into the file.
constexpr std::uint32_t song_seconds = 1400;
constexpr int seek_to = 1000;

// A video over the whole-file limit: 30 seconds of VP8 made by GStreamer's own tools, padded past
// 100 MiB with a Void element after its segment (which players skip).
constexpr int clip_seconds = 30;
constexpr int video_seek_to = 20;
constexpr std::uint64_t clip_size = 100ull * 1024 * 1024 + 4096;

bool write_clip(std::filesystem::path const& file)
{
    e2e::run("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(clip_seconds * 10)
        + " ! video/x-raw,width=160,height=120,framerate=10/1 ! vp8enc keyframe-max-dist=10 deadline=1 ! webmmux"
          " ! filesink location='"
        + file.string() + "'");
    std::error_code ec;
    auto const encoded = std::filesystem::file_size(file, ec);
    if (ec || encoded == 0 || encoded + 9 > clip_size) {
        return false;
    }
    std::uint64_t const void_size = clip_size - encoded - 9;
    std::string header { '\xEC', '\x01' };
    for (int shift = 48; shift >= 0; shift -= 8) {
        header.push_back(static_cast<char>((void_size >> shift) & 0xff));
    }
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << header;
    }
    std::filesystem::resize_file(file, clip_size, ec);
    return !ec;
}

constexpr char const* app_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Files Probe</title></head><body><h1>files probe</h1>
<script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
function once(target, name) { return new Promise(function (r) { target.addEventListener(name, r, { once: true }); }); }
function until(audio, test) {
  return new Promise(function (resolve) {
    function check() { if (test()) { audio.removeEventListener('timeupdate', check); resolve(); } }
    audio.addEventListener('timeupdate', check);
    check();
  });
}
(async function () {
  var b = window.__NIMBREL__;
  try {
    var info = await b.call('sys.info');
    var own = info.dirs.filter(function (d) { return d.source === 'own'; })[0].grant_id;
    var media = await b.call('media.open', { dir: own, rel: 'song.wav' });
    await report({ kind: 'media', media: media });
    var audio = document.createElement('audio');
    audio.addEventListener('error', function () {
      report({ kind: 'failed', error: 'audio error ' + (audio.error && audio.error.code) + ' ' + (audio.error && audio.error.message) });
    });
    audio.src = media.url;
    document.body.appendChild(audio);
    await audio.play();
    await until(audio, function () { return audio.currentTime > 0.5; });
    await report({ kind: 'played', time: audio.currentTime, duration: audio.duration });
    audio.currentTime = SEEK_TO;
    await once(audio, 'seeked');
    await until(audio, function () { return audio.currentTime > SEEK_TO + 0.5; });
    await report({ kind: 'seeked', time: audio.currentTime, paused: audio.paused });
    audio.pause();

    var clip = await b.call('media.open', { dir: own, rel: 'clip.webm' });
    await report({ kind: 'clip', media: clip });
    var video = document.createElement('video');
    video.muted = true;
    video.addEventListener('error', function () {
      report({ kind: 'failed', error: 'video error ' + (video.error && video.error.code) + ' ' + (video.error && video.error.message) });
    });
    video.src = clip.url;
    document.body.appendChild(video);
    await video.play();
    await until(video, function () { return video.currentTime > 0.5; });
    await report({ kind: 'video_played', time: video.currentTime, duration: video.duration });
    video.currentTime = VIDEO_SEEK_TO;
    await once(video, 'seeked');
    await until(video, function () { return video.currentTime > VIDEO_SEEK_TO + 0.5; });
    await report({ kind: 'video_seeked', time: video.currentTime });
    video.pause();

    await report({ kind: 'picking' });
    var picked = await b.call('fs.dir.pick', { mode: 'rw', label: '试验' });
    await report({ kind: 'picked', picked: picked });

    var files = {};
    var dirs = { own: own, picked: picked.grant_id };
    for (var name in dirs) {
      var dir = dirs[name];
      files[name] = {
        read: await b.call('fs.read', { dir: dir, rel: 'hello.txt' }),
        text: await b.call('fs.write', { dir: dir, rel: 'notes/' + name + '.txt', data: '写给 ' + name }),
        bytes: await b.call('fs.write', { dir: dir, rel: 'bytes.bin', data: 'AAEC/w==', encoding: 'base64' }),
        back: await b.call('fs.read', { dir: dir, rel: 'bytes.bin', encoding: 'base64' }),
        list: await b.call('fs.list', { dir: dir }),
        notes: await b.call('fs.list', { dir: dir, rel: 'notes' })
      };
    }
    await report({ kind: 'files', files: files });
  } catch (e) {
    await report({ kind: 'failed', error: e && (e.message || String(e)), code: e && e.code });
  }
})();
</script></body></html>)html";

// The page's server, which keeps every JSON report posted to it.
class PageServer : public e2e::ReportServer {
public:
    PageServer()
    {
        std::string page = app_page;
        for (std::size_t at; (at = page.find("VIDEO_SEEK_TO")) != std::string::npos;) {
            page.replace(at, 13, std::to_string(video_seek_to));
        }
        for (std::size_t at; (at = page.find("SEEK_TO")) != std::string::npos;) {
            page.replace(at, 7, std::to_string(seek_to));
        }
        routes().Get("/app/", [page](httplib::Request const&, httplib::Response& response) {
            response.set_content(page, "text/html; charset=utf-8");
        });
        start();
    }
};

// The folder dialog the shell has open (the fallback dialog behind the native chooser), or null.
GtkFileChooser* open_folder_dialog()
{
    GtkFileChooser* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        char const* title = gtk_window_get_title(window);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) && title != nullptr
            && std::string_view(title) == folder_pick_title) {
            found = GTK_FILE_CHOOSER(window);
        }
    }
    g_list_free(windows);
    return found;
}

TEST(FilesMediaE2E, SongPlaysAndSeeksAndFilesAreReadAndWrittenInOwnAndPickedFolders)
{
    if (!std::getenv("DISPLAY")) {
        GTEST_SKIP() << "no display";
    }
    testing_support::TempDir home;
    std::filesystem::path const data_root = home.path() / "data";
    std::filesystem::path const picked = home.path() / "Music picked";
    PageServer server;
    std::string const origin = server.origin();
    std::string const app_id = app_id_for(origin, "");
    std::filesystem::path const own = data_root / "apps" / app_id / "data";

    // The app as an install leaves it, with the folder permission granted.
    std::filesystem::create_directories(own);
    std::filesystem::create_directories(picked);
    write_wav(own / "song.wav", song_seconds);
    ASSERT_TRUE(write_clip(own / "clip.webm")) << "gst-launch-1.0 (gstreamer1.0-tools) could not make the video";
    testing_support::write_file(own / "hello.txt", "你好 own");
    testing_support::write_file(picked / "hello.txt", "你好 picked");
    ShellConfig config;
    config.data_root = data_root;
    ASSERT_TRUE(save_config(home.path() / "roaming" / "Nimbrel" / "config.json", config));
    {
        auto store = open_store(data_root / "shell.db");
        ASSERT_TRUE(store && migrate(store->database()));
        AppRecord app { app_id, origin, origin + "/app/", "Files Probe", std::nullopt, "{}", "0", {}, {}, 0 };
        ASSERT_TRUE(store->insert_app(app));
        for (auto const* perm : { "window.render", "fs.own", "kv", "fs.dir.external" }) {
            ASSERT_TRUE(store->set_permission(app_id, perm, PermissionChange::grant));
        }
        ASSERT_TRUE(store->insert_grant(
            { new_identifier(), app_id, app_id, "apps/" + app_id + "/data", "rw", "own", "data_root", {} }));
    }

    std::ostringstream out;
    auto state = e2e::start_up_in(home.path(), out);
    ASSERT_TRUE(state) << out.str();
    auto created = create_gtk_platform({ .autostart_file = home.path() / "autostart.desktop" });
    ASSERT_TRUE(created) << created.error().message;
    Platform& platform = **created;
    ShellOptions options;
    options.executable = home.path() / "nimbrel";
    options.err = &std::cerr;
    Shell shell(std::move(*state), platform, std::move(options));
    auto const counts_before = media_listener_counts();

    // The user's side, on a thread of its own: waits for the page, answers the folder dialog,
    // ends the loop when the page is done or has failed (or after two minutes).
    std::atomic<bool> stop { false };
    std::string dialog_trouble;
    std::thread user([&] {
        auto const deadline = std::chrono::steady_clock::now() + 120s;
        auto page_done = [&] { return server.report("files") || server.report("failed"); };
        auto before_deadline = [&] { return std::chrono::steady_clock::now() < deadline && !stop; };
        while (before_deadline() && !page_done() && !server.report("picking")) {
            std::this_thread::sleep_for(50ms);
        }
        if (server.report("picking")) {
            // The dialog opens; the user goes to the folder, and once the dialog shows it selected,
            // presses its Select button.
            bool answered = false;
            while (before_deadline() && !page_done() && !answered) {
                answered = e2e::on_loop<bool>(platform, [&] {
                    GtkFileChooser* dialog = open_folder_dialog();
                    if (dialog == nullptr) {
                        return false;
                    }
                    g_autofree char* selected = gtk_file_chooser_get_filename(dialog);
                    if (selected == nullptr || std::filesystem::path(selected) != picked) {
                        gtk_file_chooser_set_filename(dialog, picked.c_str());
                        return false;
                    }
                    GtkWidget* select = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                    if (select == nullptr) {
                        dialog_trouble = "the folder dialog has no Select button";
                        return true;
                    }
                    gtk_button_clicked(GTK_BUTTON(select));
                    return true;
                });
                std::this_thread::sleep_for(100ms);
            }
        }
        while (before_deadline() && !page_done()) {
            std::this_thread::sleep_for(50ms);
        }
        platform.proxy().post([&] { platform.quit(0); });
    });
    platform.post([&] {
        // After the shell's own start event.
        platform.post([&] {
            if (auto opened = shell.runtime().open_app(app_id); !opened) {
                ADD_FAILURE() << "cannot open the app: " << opened.error().message;
                stop = true;
            }
        });
    });
    shell.run();
    stop = true;
    user.join();

    ASSERT_EQ(dialog_trouble, "");
    ASSERT_FALSE(server.report("failed")) << *server.report("failed");
    auto media = server.report("media");
    ASSERT_TRUE(media);
    EXPECT_EQ((*media)["media"]["mime"], "audio/wav");
    EXPECT_EQ((*media)["media"]["size"], 44 + 22'050ull * 2 * song_seconds);
    auto played = server.report("played");
    ASSERT_TRUE(played) << "the song did not play";
    EXPECT_NEAR((*played)["duration"].get<double>(), song_seconds, 1.0);
    auto seeked = server.report("seeked");
    ASSERT_TRUE(seeked) << "the song did not play on after the seek";
    EXPECT_GT((*seeked)["time"].get<double>(), seek_to);

    // The video is far over 64 MiB: WebKit's first request carries no Range and got it whole,
    // streamed; it played, and the seek landed.
    auto clip = server.report("clip");
    ASSERT_TRUE(clip);
    EXPECT_EQ((*clip)["media"]["size"], clip_size);
    auto video_played = server.report("video_played");
    ASSERT_TRUE(video_played) << "the video did not play";
    EXPECT_NEAR((*video_played)["duration"].get<double>(), clip_seconds, 1.0);
    auto video_seeked = server.report("video_seeked");
    ASSERT_TRUE(video_seeked) << "the video did not play on after the seek";
    EXPECT_GT((*video_seeked)["time"].get<double>(), video_seek_to);
    EXPECT_LT((*video_seeked)["time"].get<double>(), clip_seconds);

    // The web view's range requests reached the listener, the seek's among them: WebKit asks for
    // the seek's byte exactly (the header's 44 bytes, then two bytes a sample).
    auto const counts = media_listener_counts();
    EXPECT_GT(counts.ranged, counts_before.ranged);
    EXPECT_GT(counts.partial, counts_before.partial);
    EXPECT_GE(counts.furthest_partial_start, 44 + 22'050ull * 2 * seek_to);

    auto answer = server.report("picked");
    ASSERT_TRUE(answer) << "no answer to the folder pick";
    Json const& grant = (*answer)["picked"];
    EXPECT_EQ(grant["cancelled"], false);
    EXPECT_EQ(grant["label"], "试验");
    EXPECT_EQ(grant["mode"], "rw");
    EXPECT_EQ(grant["root_kind"], "external");
    EXPECT_EQ(grant["display_path"], picked.string());

    auto files = server.report("files");
    ASSERT_TRUE(files);
    for (auto const& [name, dir] : { std::pair { "own", own }, std::pair { "picked", picked } }) {
        SCOPED_TRACE(name);
        Json const& f = (*files)["files"][name];
        std::string const hello = std::string("你好 ") + name;
        EXPECT_EQ(f["read"], (Json { { "data", hello }, { "encoding", "utf8" }, { "size", hello.size() } }));
        EXPECT_EQ(f["text"], (Json { { "size", std::string("写给 ").size() + std::strlen(name) } }));
        EXPECT_EQ(f["bytes"], (Json { { "size", 4 } }));
        EXPECT_EQ(f["back"], (Json { { "data", "AAEC/w==" }, { "encoding", "base64" }, { "size", 4 } }));
        EXPECT_EQ(f["notes"]["items"],
            (Json::array({ { { "is_dir", false }, { "name", name + std::string(".txt") },
                { "size", std::string("写给 ").size() + std::strlen(name) } } })));
        std::vector<std::string> listed;
        for (auto const& item : f["list"]["items"]) {
            listed.push_back(item["name"]);
        }
        std::vector<std::string> expected { "notes", "bytes.bin", "hello.txt" };
        if (std::string_view(name) == "own") {
            expected = { "notes", "bytes.bin", "clip.webm", "hello.txt", "song.wav" };
        }
        EXPECT_EQ(listed, expected);
        // On disk.
        EXPECT_EQ(e2e::read_text(dir / "notes" / (name + std::string(".txt"))), std::string("写给 ") + name);
        EXPECT_EQ(e2e::read_text(dir / "bytes.bin"), std::string("\x00\x01\x02\xff", 4));
    }
    auto records = e2e::audit_records(data_root / "audit");
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](Json const& r) {
        return r["event"] == "dir.pick" && r["app_id"] == app_id && r["detail"]["host_root"] == picked.string();
    }));
}

}
}
