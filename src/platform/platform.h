#pragma once

#include "platform/desktop.h"
#include "platform/event_loop.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "util/error.h"
#include "util/thread_check.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// Everything the shell asks of the desktop. One instance per process; every member runs on the
// main thread except `post` and the proxy. Answers of dialogs and every event arrive through
// callbacks on the main thread, from inside the loop. The thread that creates the platform is the
// main thread (util/thread_check.h): its loop runs there. Debug builds check it where windows and
// web views are made and closed, dialogs open and the loop runs.
class Platform : public EventLoop {
public:
    ~Platform() override = default;

protected:
    Platform() { bind_main_thread(); }

public:
    // Windows and their web views (Window::attach_web_view).
    virtual Result<std::unique_ptr<Window>> create_window(WindowOptions const&) = 0;

    // The icon in the notification area. Fails when the desktop offers no tray at all.
    virtual Result<std::unique_ptr<Tray>> create_tray(RgbaImage const& image, std::string const& tooltip) = 0;

    // Every monitor, primary first when the desktop names one; empty when none can be read.
    virtual std::vector<Monitor> monitors() = 0;

    // Dialogs that do not block the loop: each answer arrives through its callback, exactly once
    // (a dialog dropped without an answer answers "no" / none).
    virtual void show_message(
        MessageKind, std::string const& title, std::string const& body, std::function<void()> done)
        = 0;
    virtual void confirm(std::string const& title, std::string const& body, std::function<void(bool yes)> done) = 0;
    virtual void pick_folder(std::string const& title, std::filesystem::path const& start_dir,
        std::function<void(std::optional<std::filesystem::path>)> done)
        = 0;
    // `filters` empty: every file.
    virtual void pick_file(std::string const& title, std::filesystem::path const& start_dir,
        std::vector<FileFilter> const& filters, std::function<void(std::optional<std::filesystem::path>)> done)
        = 0;

    // System-wide hotkeys. Registering an id that is registered replaces it. A combination that
    // another program holds fails with ErrorCode::econflict; other failures with eio and the
    // system's text.
    virtual Result<void> register_hotkey(int32_t id, Hotkey const&) = 0;
    virtual void unregister_hotkey(int32_t id) = 0;
    virtual void set_hotkey_handler(std::function<void(int32_t id)> handler) = 0;

    // The desktop's handler for an address (browser, mail, ...) or a folder (file manager).
    // Nothing waits for the program; a failure to start it is reported.
    virtual Result<void> open_url(std::string const& url) = 0;
    virtual Result<void> open_folder(std::filesystem::path const& folder) = 0;
    // Opens the folder of `item` in the file manager with the item selected, where the file
    // manager can; else opens the folder.
    virtual Result<void> show_item(std::filesystem::path const& item) = 0;

    // The autostart entry as a whole text: none when there is no entry.
    virtual Result<std::optional<std::string>> read_autostart() = 0;
    virtual Result<void> write_autostart(std::string const& text) = 0;
    // Removing an absent entry succeeds.
    virtual Result<void> remove_autostart() = 0;

    // The transport for an app's media (see MediaTransport).
    virtual Result<std::unique_ptr<MediaTransport>> create_media_transport(MediaHandler handler) = 0;
    // How the media handler answers a large file asked for without a range, for this platform's
    // media elements.
    virtual UnrangedLargeMedia unranged_large_media() const { return UnrangedLargeMedia::refuse; }
};

}
