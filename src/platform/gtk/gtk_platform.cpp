#include "platform/gtk/gtk_internal.h"
#include "platform/posix/media_listener.h"

#include <chrono>
#include <cmath>

namespace nimbrel::gtk {

std::string take_error_text(GError* error)
{
    if (!error)
        return "unknown error";
    std::string text = error->message ? error->message : "unknown error";
    g_error_free(error);
    return text;
}

GdkPixbuf* pixbuf_from_image(RgbaImage const& image)
{
    if (!image.valid())
        return nullptr;
    g_autoptr(GBytes) bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    return gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
}

int scale_at(int logical_x, int logical_y)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return 1;
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, logical_x, logical_y);
    return monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
}

// The idle callback that runs the posted tasks. It holds only a weak reference, so an idle left
// in GLib's queue after the platform is gone does nothing.
gboolean GtkPlatform::drain_idle(gpointer data) noexcept
{
    guarded("loop", [&] {
        auto state = static_cast<std::weak_ptr<LoopState>*>(data)->lock();
        if (!state)
            return;
        auto queue = state->queue.lock();
        if (!queue)
            return;
        // Start-up dialogs run nested GTK loops before ours; work posted then waits for `run`.
        if (!state->running) {
            state->drain_wanted = true;
            return;
        }
        ++state->draining;
        auto const deadline = std::chrono::steady_clock::now() + drain_slice_time;
        queue->drain(
            DrainSlice { drain_slice_tasks, [deadline] { return std::chrono::steady_clock::now() >= deadline; } });
        --state->draining;
        // The first task posted while draining found the queue empty and scheduled the next drain.
        // What the slice left waits behind input and painting, as tasks posted by tasks do.
        if (queue->pending())
            schedule_drain(state, G_PRIORITY_DEFAULT_IDLE);
    });
    return G_SOURCE_REMOVE;
}

// A drain runs at the priority of GDK's events and WebKit's messages, so a task posted from a page
// message (a bridge or panel call) runs in the loop's next pass. Tasks posted by a drain's own
// tasks wait behind painting and idle work: a chain of tasks that keeps posting cannot hold the
// window still. One drain runs only the tasks queued when it starts, and of those only a slice
// (`drain_slice_tasks`, `drain_slice_time`): a burst of thousands of page calls is handled a slice
// per pass of the loop, with input and painting in between.
void GtkPlatform::schedule_drain(std::weak_ptr<LoopState> const& state, std::optional<gint> priority_wanted)
{
    auto const current = state.lock();
    gint const priority
        = priority_wanted.value_or(current && current->draining > 0 ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT);
    g_idle_add_full(priority, &GtkPlatform::drain_idle, new std::weak_ptr<LoopState>(state),
        [](gpointer p) noexcept { delete static_cast<std::weak_ptr<LoopState>*>(p); });
}

int scale_at_physical(int x, int y)
{
    GdkDisplay* display = gdk_display_get_default();
    int const count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle r {};
        gdk_monitor_get_geometry(monitor, &r);
        int const s = std::max(1, gdk_monitor_get_scale_factor(monitor));
        if (x >= r.x * s && y >= r.y * s && x < (r.x + r.width) * s && y < (r.y + r.height) * s)
            return s;
    }
    return 1;
}

GtkPlatform::GtkPlatform(std::filesystem::path autostart_file)
    : m_queue(std::make_shared<LoopQueue>())
    , m_state(std::make_shared<LoopState>())
    , m_autostart_file(std::move(autostart_file))
{
    m_state->queue = m_queue;
    // g_idle_add is the one call that is safe from any thread and always runs its callback on the
    // main loop (g_main_context_invoke may run it on the calling thread).
    std::weak_ptr<LoopState> state = m_state;
    m_queue->set_wake([state] { schedule_drain(state); });
    m_hotkeys = std::make_unique<Hotkeys>();
}

GtkPlatform::~GtkPlatform()
{
    m_queue->close();
    m_hotkeys.reset();
}

int GtkPlatform::run()
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    if (m_quit_status) {
        m_queue->close();
        return *m_quit_status;
    }
    m_state->running = true;
    if (m_queue->pending() || m_state->drain_wanted) {
        m_state->drain_wanted = false;
        schedule_drain(m_state);
    }
    gtk_main();
    m_state->running = false;
    m_queue->close();
    return m_quit_status.value_or(0);
}

void GtkPlatform::quit(int status)
{
    if (m_quit_status)
        return;
    m_quit_status = status;
    // Nothing runs after the handler that quits: queued work and later posts are dropped.
    m_queue->close();
    if (m_state->running)
        gtk_main_quit();
}

Result<std::unique_ptr<Window>> GtkPlatform::create_window(WindowOptions const& options)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    Result<void> failure {};
    auto window = make_window(*this, options, failure);
    if (!failure)
        return failure.error();
    return window;
}

Result<std::unique_ptr<Tray>> GtkPlatform::create_tray(RgbaImage const& image, std::string const& tooltip)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    return make_tray(image, tooltip);
}

std::vector<Monitor> GtkPlatform::monitors()
{
    std::vector<Monitor> list;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return list;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int const count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor)
            continue;
        GdkRectangle bounds {};
        GdkRectangle work {};
        gdk_monitor_get_geometry(monitor, &bounds);
        gdk_monitor_get_workarea(monitor, &work);
        int const scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        // GDK speaks logical pixels; the shell speaks physical ones.
        auto physical = [scale](GdkRectangle const& r) {
            return Rect { r.x * scale, r.y * scale, r.width * scale, r.height * scale };
        };
        Monitor entry { physical(bounds), physical(work), static_cast<double>(scale), monitor == primary };
        if (entry.primary)
            list.insert(list.begin(), entry);
        else
            list.push_back(entry);
    }
    if (!primary && !list.empty())
        list.front().primary = true;
    return list;
}

// Media elements of WebKitGTK play only http(s) addresses, so the media goes through the loopback
// listener rather than a custom scheme of the web view. Their first request carries no Range and
// a 416 ends playback, so large files are streamed whole to them (unranged_large_media).
Result<std::unique_ptr<MediaTransport>> GtkPlatform::create_media_transport(MediaHandler handler)
{
    return start_media_listener(std::move(handler));
}

}
