/*
 * Implements the web view, window and tray of the test backend as plain state in memory. Calls
 * from the shell change that state at once, while events are wrapped in a lambda and handed to the
 * platform's deliver, so handlers run later, from the loop. Such a lambda holds a weak pointer to
 * its object's m_alive and does nothing once the object is gone. The navigation, download and
 * permission hooks run inside the call instead, because the caller needs their decision as its
 * return value. Focus changes go through the platform, since they also concern the window that had
 * the focus.
 */
#include "platform/fake/fake_platform.h"
#include "platform/page_callback.h"

#include <cmath>

namespace nimbrel {

FakeWebView::FakeWebView(FakePlatform& platform, WebViewOptions options)
    : m_platform(platform)
    , m_options(std::move(options))
{
    // Copied into the public members that later calls change; options() keeps the values given at
    // creation.
    init_scripts = m_options.init_scripts;
    color_scheme = m_options.color_scheme;
}

// The shell's own loads do not ask on_navigation; only navigate, which plays the page, does.
void FakeWebView::load_url(std::string const& url)
{
    loaded_urls.push_back(url);
    html.clear();
    m_url = url;
}

// Leaves loaded_urls alone. The base address becomes the current one, so it is also the default
// sender in post_message.
void FakeWebView::load_html(std::string const& text, std::string const& base_url)
{
    html = text;
    m_url = base_url;
}

void FakeWebView::reload()
{
    ++reload_count;
    // Without a current address only the count goes up. After load_url, a reload lists the same
    // address a second time.
    if (!m_url.empty()) {
        loaded_urls.push_back(m_url);
    }
}

void FakeWebView::end_process()
{
    std::weak_ptr<bool> alive = m_alive;
    m_platform.deliver([this, alive] {
        // The weak pointer is tested first: it expires with the view, and after that no member may
        // be read.
        if (alive.expired() || !m_options.on_process_terminated)
            return;
        m_options.on_process_terminated();
    });
}

void FakeWebView::post_message(std::string text, std::optional<std::string> sender_url)
{
    // The sender is fixed now, so a navigation before delivery does not change it.
    PageMessage message { std::move(text), sender_url ? std::move(*sender_url) : m_url };
    // A limit of 0 means none. With a limit of 10, a text of 10 bytes arrives whole, while one of
    // 11 arrives empty with dropped_length 11.
    if (m_options.max_message_bytes > 0 && message.text.size() > m_options.max_message_bytes) {
        message.dropped_length = message.text.size();
        message.text = std::string();
    }
    std::weak_ptr<bool> alive = m_alive;
    m_platform.deliver([this, alive, message = std::move(message)]() mutable {
        if (alive.expired() || !m_options.on_message)
            return;
        InPageCallback const in_callback;
        m_options.on_message(std::move(message));
    });
}

NavigationDecision FakeWebView::navigate(std::string const& url)
{
    InPageCallback const in_callback;
    // Without a hook the answer is block. The address changes only after an allow, so during the
    // hook url() still gives the old page.
    auto decision = m_options.on_navigation ? m_options.on_navigation(url) : NavigationDecision::block;
    if (decision == NavigationDecision::allow) {
        loaded_urls.push_back(url);
        m_url = url;
    }
    return decision;
}

DownloadDecision FakeWebView::start_download(std::string const& url)
{
    InPageCallback const in_callback;
    return m_options.on_download ? m_options.on_download(url) : DownloadDecision::cancel;
}

void FakeWebView::kill_process()
{
    // Cleared before the hook runs, so the hook already sees an empty view. m_url stays, which
    // lets a reload from the hook find its address.
    html.clear();
    if (m_options.on_process_terminated)
        m_options.on_process_terminated();
}

PermissionDecision FakeWebView::request_permission(PermissionKind kind, std::optional<std::string> page_url)
{
    InPageCallback const in_callback;
    if (!m_options.on_permission)
        return PermissionDecision::deny;
    return m_options.on_permission(kind, page_url ? *page_url : m_url);
}

FakeWindow::FakeWindow(FakePlatform& platform, WindowId id, WindowOptions const& window_options)
    : options(window_options)
    , title(window_options.title)
    , position(window_options.position)
    , size(window_options.inner_size)
    , min_inner_size(window_options.min_inner_size)
    , shown(window_options.visible)
    , always_on_top(window_options.always_on_top)
    , skip_taskbar(window_options.skip_taskbar)
    , focusable(window_options.focusable)
    , click_through(window_options.click_through)
    , m_platform(platform)
    , m_id(id)
{
    m_platform.window_created(this);
}

FakeWindow::~FakeWindow()
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    // The web view goes first, as in the real backend.
    m_web_view.reset();
    // Counterpart of window_created in the constructor: the platform lists live windows as raw
    // pointers.
    m_platform.window_destroyed(this);
}

Result<WebView*> FakeWindow::attach_web_view(WebViewOptions web_options)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    if (m_web_view)
        return Error::invalid("the window already has a web view");
    // The error is not used up: attaching fails until the test resets the field. The same holds
    // for fail_icon and fail_click_through.
    if (fail_web_view)
        return *fail_web_view;
    m_web_view = std::make_unique<FakeWebView>(m_platform, std::move(web_options));
    return m_web_view.get();
}

void FakeWindow::set_outer_position(Point p)
{
    position = p;
    emit({ WindowEventKind::moved, p, {}, scale });
}

void FakeWindow::set_inner_size(Size s, Units units)
{
    // Logical sizes become physical, halves rounded away from zero: 101 x 51 at scale 1.5 is 151.5
    // x 76.5 and is stored as 152 x 77. The event carries the physical size too.
    if (units == Units::logical)
        s = { static_cast<int32_t>(std::lround(s.width * scale)), static_cast<int32_t>(std::lround(s.height * scale)) };
    size = s;
    emit({ WindowEventKind::resized, {}, s, scale });
}

void FakeWindow::show()
{
    shown = true;
    is_minimized = false;
}

// A window that disappears loses the focus, as on a desktop.
void FakeWindow::hide()
{
    shown = false;
    m_platform.set_focused(this, false);
}

void FakeWindow::minimize()
{
    // shown stays true, so visible() still reports a minimized window as visible.
    is_minimized = true;
    m_platform.set_focused(this, false);
}

void FakeWindow::focus()
{
    if (!shown)
        return;
    m_platform.set_focused(this, true);
}

Result<void> FakeWindow::set_icon(RgbaImage const& image)
{
    if (fail_icon)
        return *fail_icon;
    if (!image.valid())
        return Error::invalid("invalid icon image");
    icon = image;
    return {};
}

Result<void> FakeWindow::set_click_through(bool on)
{
    if (fail_click_through)
        return *fail_click_through;
    click_through = on;
    return {};
}

bool FakeWindow::platform_composited() const
{
    // Read at each call, so flipping composited in a test also changes transparent() for existing
    // windows.
    return m_platform.composited;
}

void FakeWindow::user_move(Point outer)
{
    position = outer;
    emit({ WindowEventKind::moved, outer, {}, scale });
}

void FakeWindow::user_resize(Size inner)
{
    size = inner;
    emit({ WindowEventKind::resized, {}, inner, scale });
}

void FakeWindow::user_close()
{
    emit({ WindowEventKind::close_requested, {}, {}, scale });
}

void FakeWindow::user_focus(bool in)
{
    m_platform.set_focused(this, in);
}

void FakeWindow::change_scale(double new_scale)
{
    // Only the scale changes; the physical size stays and no resized event is queued.
    scale = new_scale;
    emit({ WindowEventKind::scale_changed, {}, {}, new_scale });
}

void FakeWindow::emit(WindowEvent event)
{
    std::weak_ptr<bool> alive = m_alive;
    m_platform.deliver([this, alive, event] {
        // m_handler is looked up at delivery, so a handler set after the event was queued still
        // receives it.
        if (alive.expired() || !m_handler)
            return;
        m_handler(event);
    });
}

FakeTray::FakeTray(FakePlatform& platform)
    : m_platform(platform)
{
}

FakeTray::~FakeTray()
{
    m_platform.tray_destroyed(this);
}

Result<void> FakeTray::set_image(RgbaImage const& new_image)
{
    if (fail_image)
        return *fail_image;
    if (!new_image.valid())
        return Error::invalid("invalid tray image");
    image = new_image;
    ++image_changes;
    return {};
}

void FakeTray::set_checked(std::string const& id, bool checked)
{
    for (auto& entry : menu) {
        if (entry.id == id && entry.kind == MenuItem::Kind::check)
            entry.checked = checked;
    }
}

void FakeTray::popup_menu(Point anchor, MenuHorizontal horizontal, MenuVertical vertical)
{
    popups.push_back({ anchor, horizontal, vertical });
}

void FakeTray::click(MouseButton button, Rect icon_rect)
{
    send({ button, ButtonState::pressed, TrayClick::single, icon_rect });
    send({ button, ButtonState::released, TrayClick::single, icon_rect });
}

void FakeTray::send(TrayEvent event)
{
    std::weak_ptr<bool> alive = m_alive;
    m_platform.deliver([this, alive, event] {
        if (alive.expired() || !m_event_handler)
            return;
        m_event_handler(event);
    });
}

MenuItem const* FakeTray::item(std::string const& id) const
{
    for (auto const& entry : menu) {
        // Separators are passed over even if their id matches. The pointer leads into menu and is
        // good only until set_menu replaces the list.
        if (entry.kind != MenuItem::Kind::separator && entry.id == id)
            return &entry;
    }
    return nullptr;
}

bool FakeTray::choose(std::string const& item_id)
{
    auto const* entry = item(item_id);
    if (!entry || !entry->enabled)
        return false;
    std::weak_ptr<bool> alive = m_alive;
    // The id is captured by value because the menu may be replaced before delivery. The check mark
    // is not flipped here; that is left to the menu handler.
    m_platform.deliver([this, alive, item_id] {
        if (alive.expired() || !m_menu_handler)
            return;
        m_menu_handler(item_id);
    });
    return true;
}

}
