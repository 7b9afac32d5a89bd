/*
 * Implements the shell's top-level window on GTK 3, as a normal managed window or as an
 * override-redirect overlay, holding at most one web view. Callers speak mostly in physical pixels
 * while GTK works in logical ones, so sizes and positions are multiplied or divided by the
 * window's integer scale at this boundary. GTK signals come in through static handlers that get
 * the object as their data pointer, update cached state and pass changes on through emit to one
 * handler set by the owner. Minimized and maximized state, the last button press and the last
 * reported geometry are all kept from those signals. The destructor must cut the signals before it
 * takes the widgets apart.
 */
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/gtk_web_view.h"
#include "util/ids.h"

#include <gdk/gdkx.h>

#include <atomic>
#include <cmath>

namespace nimbrel::gtk {

namespace {

// Ids are handed out once per process, counting from 1, and are not reused when a window goes. The
// counter is atomic, so taking an id needs no lock.
std::atomic<WindowId> next_window_id { 1 };

// Maps the shell's edge names one to one onto GDK's, for begin_resize.
GdkWindowEdge gdk_edge(WindowEdge edge)
{
    // There is no default label, so a compiler that warns about enums can point at an edge added
    // later and not handled here. The return after the switch only serves a value outside the
    // enum.
    switch (edge) {
    case WindowEdge::north:
        return GDK_WINDOW_EDGE_NORTH;
    case WindowEdge::south:
        return GDK_WINDOW_EDGE_SOUTH;
    case WindowEdge::east:
        return GDK_WINDOW_EDGE_EAST;
    case WindowEdge::west:
        return GDK_WINDOW_EDGE_WEST;
    case WindowEdge::north_east:
        return GDK_WINDOW_EDGE_NORTH_EAST;
    case WindowEdge::north_west:
        return GDK_WINDOW_EDGE_NORTH_WEST;
    case WindowEdge::south_east:
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    case WindowEdge::south_west:
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

class GtkWindowImpl final : public Window {
public:
    GtkWindowImpl(GtkPlatform& platform, WindowOptions const& options);
    ~GtkWindowImpl() override;

    WindowId id() const override { return m_id; }
    Result<WebView*> attach_web_view(WebViewOptions options) override;
    WebView* web_view() override { return m_web_view.get(); }

    std::optional<Point> outer_position() const override;
    void set_outer_position(Point) override;
    Size inner_size() const override;
    Size outer_size() const override;
    void set_inner_size(Size, Units) override;
    void set_min_inner_size(Size logical) override;
    // A whole number in practice: GTK 3 reports integer scales only, so a fractional desktop scale
    // does not show up here.
    double scale_factor() const override { return scale(); }

    bool visible() const override { return gtk_widget_get_visible(widget()); }
    void show() override;
    void hide() override;
    void focus() override;
    // Read from the last window-state event, not asked of GTK. Right after minimize() or
    // maximize() the old answer still stands until the window manager has acted and the event has
    // been handled.
    bool minimized() const override { return m_state & GDK_WINDOW_STATE_ICONIFIED; }
    bool maximized() const override { return m_state & GDK_WINDOW_STATE_MAXIMIZED; }
    void minimize() override { gtk_window_iconify(m_window.get()); }
    void maximize() override { gtk_window_maximize(m_window.get()); }
    void restore() override;

    void begin_move() override;
    void begin_resize(WindowEdge) override;

    void set_title(std::string const& title) override { gtk_window_set_title(m_window.get(), title.c_str()); }
    Result<void> set_icon(RgbaImage const&) override;
    void set_always_on_top(bool on) override;
    void set_skip_taskbar(bool on) override;
    void set_focusable(bool on) override;
    Result<void> set_click_through(bool on) override;
    bool transparent() const override { return m_transparent; }

    void set_event_handler(std::function<void(WindowEvent const&)> handler) override { m_handler = std::move(handler); }

private:
    GtkWidget* widget() const { return GTK_WIDGET(m_window.get()); }
    // Physical pixels per logical pixel. The floor of 1 keeps the divisions in the setters valid.
    int scale() const { return std::max(1, gtk_widget_get_scale_factor(widget())); }
    void emit(WindowEvent const& event);
    // Where the pointer is and which button the user pressed last, for a system move or resize.
    void pointer(int& button, int& x, int& y, guint32& time) const;

    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer) noexcept;
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) noexcept;
    static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer) noexcept;
    static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer) noexcept;
    static void on_scale(GObject*, GParamSpec*, gpointer) noexcept;
    static gboolean on_press(GtkWidget*, GdkEventButton*, gpointer) noexcept;

    bool make_transparent();
    // An override-redirect window is stacked by us, not by a manager: raise it when it should be
    // on top.
    void raise_overlay();
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer) noexcept;

    GtkPlatform& m_platform;
    WindowId m_id;
    bool m_overlay { false };
    bool m_topmost { false };
    bool m_focusable { true };
    // Whether transparency was really obtained, not whether it was asked for; attach_web_view
    // relies on the difference.
    bool m_transparent { false };
    GObjectPtr<GtkWindow> m_window;
    std::unique_ptr<GtkWebView> m_web_view;
    std::function<void(WindowEvent const&)> m_handler;
    // The GdkWindowState bits from the latest event, replaced whole by on_state.
    guint m_state { 0 };
    // What was last reported, in physical pixels. Both are empty at first, so the first configure
    // event reports a move and a resize even if nothing changed since creation.
    std::optional<Point> m_last_position;
    std::optional<Size> m_last_size;
    int m_last_scale { 1 };
    // The position to restore when a hidden window is shown again.
    std::optional<Point> m_hidden_position;
    bool m_click_through { false };
    // The latest press on the web view. Until there is one, a drag starts as if from button 1 with
    // no event time.
    struct Press {
        int button { 1 };
        guint32 time { GDK_CURRENT_TIME };
    } m_press;
};

// Settings that depend on the window not being realised yet come first, then the signals, and
// show() last. No event handler can be set before the constructor returns, so anything emitted
// until then is dropped.
GtkWindowImpl::GtkWindowImpl(GtkPlatform& platform, WindowOptions const& options)
    : m_platform(platform)
    , m_id(next_window_id++)
    , m_overlay(options.kind == WindowKind::overlay)
    , m_topmost(options.always_on_top)
{
    // An overlay is override-redirect: with a window manager's frame around it, the frame would
    // still take the clicks that click-through lets pass.
    GtkWidget* made = gtk_window_new(m_overlay ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    // We keep the window alive ourselves; GTK drops its own reference on destroy.
    m_window.reset(GTK_WINDOW(g_object_ref_sink(made)));
    gtk_window_set_title(m_window.get(), options.title.c_str());
    // The class is read when the window is realised (on show), so it is set before anything can
    // realise it.
    if (!options.app_id.empty()) {
        std::string const app_class = app_window_class(options.app_id);
        gtk_window_set_wmclass(m_window.get(), app_class.c_str(), app_class.c_str());
    }
    // These are logical pixels, passed on without scaling. GTK reads -1 as "no default size",
    // hence the lower bound of 1.
    gtk_window_set_default_size(
        m_window.get(), std::max(1, options.inner_size.width), std::max(1, options.inner_size.height));
    if (options.min_inner_size)
        set_min_inner_size(*options.min_inner_size);
    if (m_overlay)
        gtk_window_set_type_hint(m_window.get(), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_decorated(m_window.get(), options.decorated && !m_overlay);
    // A window GTK may not resize takes its content's natural size, not ours. Nobody can resize
    // an override-redirect window by hand, so an overlay stays resizable for GTK.
    gtk_window_set_resizable(m_window.get(), options.resizable || m_overlay);
    gtk_window_set_keep_above(m_window.get(), options.always_on_top);
    gtk_window_set_skip_taskbar_hint(m_window.get(), options.skip_taskbar || m_overlay);
    gtk_window_set_skip_pager_hint(m_window.get(), options.skip_taskbar || m_overlay);
    set_focusable(options.focusable);
    // The visual is fixed when the window is realised, so this has to come before show().
    if (options.transparent)
        m_transparent = make_transparent();
    if (options.position)
        set_outer_position(*options.position);
    if (options.click_through)
        (void)set_click_through(true);

    // Connected before show(), so that the first map event reaches on_map and a topmost overlay is
    // raised as soon as it appears.
    gtk_widget_add_events(widget(), GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
    g_signal_connect(m_window.get(), "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window.get(), "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window.get(), "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(m_window.get(), "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(m_window.get(), "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(m_window.get(), "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(m_window.get(), "map-event", G_CALLBACK(on_map), this);
    // The baseline for on_scale, which stays quiet when a notification brings the same value.
    m_last_scale = scale();
    if (options.visible)
        show();
}

bool GtkWindowImpl::make_transparent()
{
    // Without a compositing manager an alpha visual shows black where the page is clear: keep
    // the window opaque instead and say so.
    GdkScreen* screen = gtk_widget_get_screen(widget());
    GdkVisual* visual = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (!visual || !gdk_screen_is_composited(screen))
        return false;
    // Three things are needed together: a visual with an alpha channel, no background painted by
    // GTK itself, and a clear background in the style. The style provider is added to this
    // window's own context, so other windows keep their theme.
    gtk_widget_set_visual(widget(), visual);
    gtk_widget_set_app_paintable(widget(), TRUE);
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background: transparent; }", -1, nullptr);
    gtk_style_context_add_provider(
        gtk_widget_get_style_context(widget()), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return true;
}

GtkWindowImpl::~GtkWindowImpl()
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    // First of all, so that nothing the teardown below triggers can call a handler with an object
    // that is half gone.
    g_signal_handlers_disconnect_by_data(m_window.get(), this);
    if (m_web_view) {
        // The press handler sits on the web view's widget with this window as its data, so it
        // needs a disconnect of its own. The web view holds its own reference to the widget, which
        // therefore survives the removal and ends with the reset.
        g_signal_handlers_disconnect_by_data(m_web_view->widget(), this);
        gtk_container_remove(GTK_CONTAINER(m_window.get()), m_web_view->widget());
        m_web_view.reset();
    }
    gtk_widget_destroy(widget());
}

Result<WebView*> GtkWindowImpl::attach_web_view(WebViewOptions options)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    if (m_web_view)
        return Error::invalid("the window already has a web view");
    // A clear page in an opaque window would show black.
    options.transparent = options.transparent && m_transparent;
    // If creation fails the error is returned here and m_web_view stays empty, so the window can
    // be given a web view later.
    m_web_view = TRY(GtkWebView::create(m_platform.profiles(), std::move(options)));
    gtk_container_add(GTK_CONTAINER(m_window.get()), m_web_view->widget());
    // Presses are watched on the web view, which fills the window and receives them; pointer()
    // uses them to start a drag.
    g_signal_connect(m_web_view->widget(), "button-press-event", G_CALLBACK(on_press), this);
    return m_web_view.get();
}

std::optional<Point> GtkWindowImpl::outer_position() const
{
    int x = 0;
    int y = 0;
    // GTK answers in logical pixels. At scale 2, a window at (100, 50) is reported as (200, 100).
    gtk_window_get_position(m_window.get(), &x, &y);
    return Point { x * scale(), y * scale() };
}

void GtkWindowImpl::set_outer_position(Point p)
{
    // A place given while hidden wins over the one kept from before the hide.
    m_hidden_position.reset();
    // Floor rounds the same way on both sides of zero, which matters for monitors left of or above
    // the origin. At scale 2, x = -3 becomes -2, where a plain cast would give -1.
    int const s = scale();
    gtk_window_move(m_window.get(), static_cast<int>(std::floor(p.x / static_cast<double>(s))),
        static_cast<int>(std::floor(p.y / static_cast<double>(s))));
}

Size GtkWindowImpl::inner_size() const
{
    int w = 0;
    int h = 0;
    gtk_window_get_size(m_window.get(), &w, &h);
    return { w * scale(), h * scale() };
}

Size GtkWindowImpl::outer_size() const
{
    GdkWindow* gdk = gtk_widget_get_window(widget());
    // There is no GDK window before the first realise, and so no frame to measure: the inner size
    // stands in.
    if (!gdk)
        return inner_size();
    GdkRectangle frame {};
    gdk_window_get_frame_extents(gdk, &frame);
    return { frame.width * scale(), frame.height * scale() };
}

void GtkWindowImpl::set_inner_size(Size size, Units units)
{
    int const s = scale();
    int w = size.width;
    int h = size.height;
    // Physical sizes are rounded to the nearest logical pixel, so an odd size may not come back
    // exactly. At scale 2, a width of 1001 becomes 501 and reads back as 1002. Logical sizes go
    // through unchanged.
    if (units == Units::physical) {
        w = static_cast<int>(std::lround(w / static_cast<double>(s)));
        h = static_cast<int>(std::lround(h / static_cast<double>(s)));
    }
    gtk_window_resize(m_window.get(), std::max(1, w), std::max(1, h));
}

void GtkWindowImpl::set_min_inner_size(Size logical)
{
    GdkGeometry hints {};
    hints.min_width = std::max(1, logical.width);
    hints.min_height = std::max(1, logical.height);
    // Only the minimum is flagged as valid, so GTK ignores the other, zeroed fields.
    gtk_window_set_geometry_hints(m_window.get(), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void GtkWindowImpl::show()
{
    // The point is passed by value, so set_outer_position can clear m_hidden_position and still
    // move to it. A window that is already visible is not moved.
    if (m_hidden_position && !visible()) {
        set_outer_position(*m_hidden_position);
    }
    gtk_widget_show(widget());
}

void GtkWindowImpl::hide()
{
    // A second hide must not replace the kept position with one read from a window that is already
    // hidden.
    if (!visible())
        return;
    // X11 window managers place a re-mapped window anew; keep where it was.
    m_hidden_position = outer_position();
    gtk_widget_hide(widget());
}

void GtkWindowImpl::focus()
{
    // Comes before the GDK window is fetched, because showing is what realises a window that was
    // never shown.
    show();
    GdkWindow* gdk = gtk_widget_get_window(widget());
    if (m_overlay) {
        // No manager hands an override-redirect window the focus: take it directly.
        raise_overlay();
        if (m_focusable && gdk && GDK_IS_X11_WINDOW(gdk)) {
            GdkDisplay* display = gdk_window_get_display(gdk);
            // The X server refuses focus for a window that is not viewable yet, and GDK ends the
            // process on an untrapped X error. The trap makes such a refusal harmless: the overlay
            // just goes without focus.
            gdk_x11_display_error_trap_push(display);
            XSetInputFocus(
                GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk), RevertToParent, gdk_x11_get_server_time(gdk));
            gdk_x11_display_error_trap_pop_ignored(display);
        }
        return;
    }
    // Focus-stealing prevention wants a real timestamp, and ours may be from no event at all.
    guint32 const time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(m_window.get(), time);
}

void GtkWindowImpl::restore()
{
    // Both are undone, so a window that was maximized and then minimized comes back at its normal
    // size.
    gtk_window_deiconify(m_window.get());
    gtk_window_unmaximize(m_window.get());
}

void GtkWindowImpl::pointer(int& button, int& x, int& y, guint32& time) const
{
    GdkDisplay* display = gtk_widget_get_display(widget());
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    x = 0;
    y = 0;
    // Without a pointer device the position stays (0, 0). Otherwise these are root coordinates in
    // logical pixels, as the GTK drag calls expect.
    if (device)
        gdk_device_get_position(device, nullptr, &x, &y);
    button = m_press.button;
    time = m_press.time;
}

void GtkWindowImpl::begin_move()
{
    int button = 1, x = 0, y = 0;
    guint32 time = GDK_CURRENT_TIME;
    pointer(button, x, y, time);
    // The window manager takes the drag over from here. It is told the button so that it knows
    // whose release ends the drag, and the press time so that it can place the request among other
    // events.
    gtk_window_begin_move_drag(m_window.get(), button, x, y, time);
}

void GtkWindowImpl::begin_resize(WindowEdge edge)
{
    int button = 1, x = 0, y = 0;
    guint32 time = GDK_CURRENT_TIME;
    pointer(button, x, y, time);
    gtk_window_begin_resize_drag(m_window.get(), gdk_edge(edge), button, x, y, time);
}

Result<void> GtkWindowImpl::set_icon(RgbaImage const& image)
{
    g_autoptr(GdkPixbuf) pixbuf = pixbuf_from_image(image);
    if (!pixbuf)
        return Error::invalid("invalid icon image");
    // Title bars, task switchers and docks each pick the size they draw from the window's list;
    // one large icon alone is scaled badly (or not at all) by many of them. Past 256 pixels an
    // icon only makes the window's property heavy.
    int const side = std::max(image.width, image.height);
    // The list owns one reference to each picture. The original gets an extra one here because the
    // automatic pointer above releases its own.
    GList* icons = side <= 256 ? g_list_append(nullptr, g_object_ref(pixbuf)) : nullptr;
    // Only sizes below the longer side are made, so nothing is scaled up. A 100x50 image gives the
    // original plus 16x8, 24x12, 32x16, 48x24 and 64x32, and stops at 128. A 512x512 image gives
    // all seven sizes without the original.
    for (int const size : { 16, 24, 32, 48, 64, 128, 256 }) {
        if (size >= side)
            break;
        // The longer side becomes the target size and the other keeps the proportion, in integer
        // division. A 1000x10 image at size 16 would get a height of 0, which the lower bound
        // turns into 1.
        int const w = std::max(1, image.width * size / side);
        int const h = std::max(1, image.height * size / side);
        if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, w, h, GDK_INTERP_BILINEAR))
            icons = g_list_append(icons, scaled);
    }
    gtk_window_set_icon_list(m_window.get(), icons);
    // The window has taken its own references by now, so the list and the ones it holds can go.
    g_list_free_full(icons, g_object_unref);
    return {};
}

void GtkWindowImpl::set_skip_taskbar(bool on)
{
    gtk_window_set_skip_taskbar_hint(m_window.get(), on);
    gtk_window_set_skip_pager_hint(m_window.get(), on);
}

void GtkWindowImpl::set_focusable(bool on)
{
    // Kept for focus(), which sets an overlay's focus directly and so has to honour this itself;
    // the two GTK settings are only hints to a window manager.
    m_focusable = on;
    gtk_window_set_accept_focus(m_window.get(), on);
    gtk_window_set_focus_on_map(m_window.get(), on);
}

void GtkWindowImpl::set_always_on_top(bool on)
{
    m_topmost = on;
    gtk_window_set_keep_above(m_window.get(), on);
    // Keep-above is a request to a window manager, which does not manage an overlay, so the
    // overlay is raised by hand. When turning it off this call does nothing, as m_topmost is
    // already false.
    raise_overlay();
}

void GtkWindowImpl::raise_overlay()
{
    // A raise happens once and does not hold the window on top, so it is repeated on map, on focus
    // and when topmost is turned on. Before the window is shown there is nothing to raise, and
    // on_map catches up.
    GdkWindow* gdk = gtk_widget_get_window(widget());
    if (m_overlay && m_topmost && gdk && gtk_widget_get_visible(widget()))
        gdk_window_raise(gdk);
}

Result<void> GtkWindowImpl::set_click_through(bool on)
{
    // The widget-level shape survives re-realisation; GTK applies it to the window's own input
    // shape, which the X server honours for every click.
    if (on) {
        // An empty region means that no point of the window takes input, while a null region
        // removes the shape and makes the whole window clickable again. GTK keeps a copy, so the
        // region is freed here.
        std::unique_ptr<cairo_region_t, decltype(&cairo_region_destroy)> empty(
            cairo_region_create(), cairo_region_destroy);
        gtk_widget_input_shape_combine_region(widget(), empty.get());
    } else {
        gtk_widget_input_shape_combine_region(widget(), nullptr);
    }
    m_click_through = on;
    return {};
}

void GtkWindowImpl::emit(WindowEvent const& event)
{
    if (m_handler)
        m_handler(event);
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) noexcept
{
    guarded("window configure", [&] {
        auto* self = static_cast<GtkWindowImpl*>(data);
        // Compared in physical pixels after scaling, so a configure event with nothing new emits
        // nothing. A scale change does count as a resize: 800x600 logical goes from 800x600 to
        // 1600x1200 when the scale becomes 2.
        auto const position = self->outer_position();
        auto const size = self->inner_size();
        if (position && position != self->m_last_position) {
            self->m_last_position = position;
            self->emit({ WindowEventKind::moved, *position, {}, self->scale_factor() });
        }
        if (size != self->m_last_size) {
            self->m_last_size = size;
            self->emit({ WindowEventKind::resized, {}, size, self->scale_factor() });
        }
    });
    return FALSE;
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept
{
    guarded("window close", [&] {
        auto* self = static_cast<GtkWindowImpl*>(data);
        self->emit({ WindowEventKind::close_requested, {}, {}, self->scale_factor() });
    });
    // The owner decides; the window stays until it is destroyed.
    return TRUE;
}

gboolean GtkWindowImpl::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) noexcept
{
    guarded("window focus", [&] {
        auto* self = static_cast<GtkWindowImpl*>(data);
        // One handler serves both focus signals; the event itself says which one it was.
        auto kind = event->in ? WindowEventKind::focus_in : WindowEventKind::focus_out;
        self->emit({ kind, {}, {}, self->scale_factor() });
    });
    return FALSE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept
{
    static_cast<GtkWindowImpl*>(data)->m_state = event->new_window_state;
    return FALSE;
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer data) noexcept
{
    guarded("window scale", [&] {
        auto* self = static_cast<GtkWindowImpl*>(data);
        int const now = self->scale();
        // The new scale is stored before the event goes out, so a handler that causes another
        // notification does not see the same change twice.
        if (now == self->m_last_scale)
            return;
        self->m_last_scale = now;
        self->emit({ WindowEventKind::scale_changed, {}, {}, static_cast<double>(now) });
    });
}

gboolean GtkWindowImpl::on_map(GtkWidget*, GdkEvent*, gpointer data) noexcept
{
    // A raise asked for while the window was hidden had no effect, so it is made up for here.
    static_cast<GtkWindowImpl*>(data)->raise_overlay();
    return FALSE;
}

gboolean GtkWindowImpl::on_press(GtkWidget*, GdkEventButton* event, gpointer data) noexcept
{
    auto* self = static_cast<GtkWindowImpl*>(data);
    // GDK follows the second press of a double click with an extra double-press event, which is
    // skipped because both plain presses were already recorded. Returning FALSE lets the page
    // receive the press as well.
    if (event->type == GDK_BUTTON_PRESS)
        self->m_press = { static_cast<int>(event->button), event->time };
    return FALSE;
}

}

// The one way to make a window from outside, since the class is local to this source. The
// constructor reports no errors, so failure is cleared and stays a success.
std::unique_ptr<Window> make_window(GtkPlatform& platform, WindowOptions const& options, Result<void>& failure)
{
    failure = {};
    return std::make_unique<GtkWindowImpl>(platform, options);
}

}
