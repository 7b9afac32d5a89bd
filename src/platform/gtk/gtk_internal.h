#pragma once

// Shared inside the GTK backend only.

#include "platform/page_callback.h"
#include "platform/platform.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace nimbrel::gtk {

// Runs `body` and keeps every exception on this side of a C callback: GTK and WebKit call us from
// C, where an exception would end the process.
template<typename Body> void guarded(char const* where, Body&& body) noexcept
{
    try {
        body();
    } catch (std::exception const& e) {
        std::cerr << "nimbrel: " << where << ": " << e.what() << '\n';
    } catch (...) {
        std::cerr << "nimbrel: " << where << ": unknown failure\n";
    }
}

// Owns one reference to a GObject; for members that live longer than a scope (locals use
// g_autoptr).
struct GObjectUnref {
    void operator()(gpointer object) const noexcept
    {
        if (object)
            g_object_unref(object);
    }
};
template<typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The text of a GError, which it frees.
std::string take_error_text(GError* error);

// A pixbuf of the image (a new reference), or null when the image is not valid.
GdkPixbuf* pixbuf_from_image(RgbaImage const&);

// Scale of the monitor at a logical root point (1 when none).
int scale_at(int logical_x, int logical_y);
// Scale of the monitor at a physical point (1 when none).
int scale_at_physical(int x, int y);

class Profiles;
class Hotkeys;

class GtkPlatform;

std::unique_ptr<Window> make_window(GtkPlatform&, WindowOptions const&, Result<void>& failure);
Result<std::unique_ptr<Tray>> make_tray(RgbaImage const&, std::string const& tooltip);

// One WebKit context per profile directory, shared by the views of that profile and alive only
// as long as one of them holds it: with the last view of an app go its context, its website data
// manager and so its network process, which holds the profile's files.
class Profiles {
public:
    Profiles() = default;
    ~Profiles();
    Profiles(Profiles const&) = delete;
    Profiles& operator=(Profiles const&) = delete;

    // A reference to the context for `dir`, created when no view holds one. A context made for a
    // `home_origin` loads the web-process navigation guard for that origin.
    Result<GObjectPtr<WebKitWebContext>> context_for(std::filesystem::path const& dir, std::string const& home_origin);

private:
    static void on_context_finalized(gpointer self, GObject* context) noexcept;

    // Weak: the views hold the contexts; an entry goes when its context is finalized.
    std::map<std::string, WebKitWebContext*> m_contexts;
};

class GtkPlatform final : public Platform {
public:
    GtkPlatform(std::filesystem::path autostart_file);
    ~GtkPlatform() override;

    int run() override;
    void quit(int status) override;
    bool post(LoopQueue::Task task) override { return m_queue->post(std::move(task)); }
    LoopProxy proxy() override { return LoopProxy(m_queue); }
    // A drain under way (a task that ran a nested loop) still holds the rest of its batch.
    bool nothing_queued() const override { return m_state->draining == 0 && !m_queue->pending(); }

    Result<std::unique_ptr<Window>> create_window(WindowOptions const&) override;
    Result<std::unique_ptr<Tray>> create_tray(RgbaImage const& image, std::string const& tooltip) override;
    std::vector<Monitor> monitors() override;

    void show_message(
        MessageKind, std::string const& title, std::string const& body, std::function<void()> done) override;
    void confirm(std::string const& title, std::string const& body, std::function<void(bool)> done) override;
    void pick_folder(std::string const& title, std::filesystem::path const& start_dir,
        std::function<void(std::optional<std::filesystem::path>)> done) override;
    void pick_file(std::string const& title, std::filesystem::path const& start_dir,
        std::vector<FileFilter> const& filters,
        std::function<void(std::optional<std::filesystem::path>)> done) override;

    Result<void> register_hotkey(int32_t id, Hotkey const&) override;
    void unregister_hotkey(int32_t id) override;
    void set_hotkey_handler(std::function<void(int32_t)> handler) override;

    Result<void> open_url(std::string const& url) override;
    Result<void> open_folder(std::filesystem::path const& folder) override;
    Result<void> show_item(std::filesystem::path const& item) override;

    Result<std::optional<std::string>> read_autostart() override;
    Result<void> write_autostart(std::string const& text) override;
    Result<void> remove_autostart() override;

    Result<std::unique_ptr<MediaTransport>> create_media_transport(MediaHandler handler) override;
    UnrangedLargeMedia unranged_large_media() const override { return UnrangedLargeMedia::stream; }

    Profiles& profiles() { return m_profiles; }

    // One drain's share of the loop: a frame every 100 ms leaves room for tasks far longer than
    // these.
    static constexpr std::size_t drain_slice_tasks = 1000;
    static constexpr auto drain_slice_time = std::chrono::milliseconds(10);

private:
    // Shared with the idle callbacks, which may outlive the platform.
    struct LoopState {
        std::weak_ptr<LoopQueue> queue;
        bool running { false };
        bool drain_wanted { false };
        // Drains running their tasks (more than one inside a nested loop); read by posting threads.
        std::atomic<int> draining { 0 };
    };
    static gboolean drain_idle(gpointer) noexcept;
    static void schedule_drain(std::weak_ptr<LoopState> const&, std::optional<gint> priority = std::nullopt);

    std::shared_ptr<LoopQueue> m_queue;
    std::shared_ptr<LoopState> m_state;
    std::optional<int> m_quit_status;
    Profiles m_profiles;
    std::unique_ptr<Hotkeys> m_hotkeys;
    std::filesystem::path m_autostart_file;
};

// Global hotkeys on the X11 root window.
class Hotkeys {
public:
    Hotkeys();
    ~Hotkeys();
    Result<void> add(int32_t id, Hotkey const&);
    void remove(int32_t id);
    void set_handler(std::function<void(int32_t)> handler) { m_handler = std::move(handler); }

    // For the event filter.
    bool dispatch(unsigned keycode, unsigned state);

private:
    struct Grab {
        unsigned keycode;
        unsigned modifiers;
    };
    std::map<int32_t, Grab> m_grabs;
    std::function<void(int32_t)> m_handler;
    bool m_filter_added { false };
};

}
