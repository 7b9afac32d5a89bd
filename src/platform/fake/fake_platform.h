#pragma once

#include "platform/platform.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

class FakePlatform;

// The test backend: no display, single-threaded and deterministic. Everything the shell does is
// recorded in public members; everything the desktop or the user would do is a method whose
// effect (the event, the dialog answer) is queued on the loop and delivered by run_until_idle,
// as the real loop would deliver it.

class FakeWebView final : public WebView {
public:
    FakeWebView(FakePlatform& platform, WebViewOptions options);

    void load_url(std::string const& url) override;
    void load_html(std::string const& html, std::string const& base_url) override;
    void reload() override;
    std::string url() const override { return m_url; }
    void evaluate_script(std::string const& script) override { evaluated.push_back(script); }
    void add_init_script(std::string const& script) override { init_scripts.push_back(script); }
    void set_init_scripts(std::vector<std::string> scripts) override { init_scripts = std::move(scripts); }
    void set_color_scheme(ColorScheme scheme) override { color_scheme = scheme; }
    Compositing compositing() const override
    {
        return m_options.compositing == Compositing::accelerated ? Compositing::accelerated : Compositing::software;
    }
    void focus() override { ++focus_count; }

    WebViewOptions const& options() const { return m_options; }

    // What the shell did.
    std::vector<std::string> init_scripts;
    std::vector<std::string> evaluated;
    std::vector<std::string> loaded_urls;
    std::string html;
    ColorScheme color_scheme { ColorScheme::automatic };
    int focus_count { 0 };
    int reload_count { 0 };

    // What a page does. `post_message` queues a page message; its sender is `sender_url`, or the
    // current address when none is given.
    void post_message(std::string text, std::optional<std::string> sender_url = {});
    // A top-level navigation started by the page: asks the hook now, and on "allow" makes `url`
    // the current address.
    NavigationDecision navigate(std::string const& url);
    DownloadDecision start_download(std::string const& url);
    PermissionDecision request_permission(PermissionKind, std::optional<std::string> page_url = {});
    // The web process crashed or was killed: queues the `on_process_terminated` call.
    void end_process();
    // The web process dies: the hook runs now and the view shows nothing.
    void kill_process();

private:
    FakePlatform& m_platform;
    WebViewOptions m_options;
    std::string m_url;
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
};

class FakeWindow final : public Window {
public:
    FakeWindow(FakePlatform& platform, WindowId id, WindowOptions const& options);
    ~FakeWindow() override;

    WindowId id() const override { return m_id; }
    Result<WebView*> attach_web_view(WebViewOptions options) override;
    WebView* web_view() override { return m_web_view.get(); }
    FakeWebView* fake_web_view() { return m_web_view.get(); }

    std::optional<Point> outer_position() const override { return position; }
    void set_outer_position(Point) override;
    Size inner_size() const override { return size; }
    Size outer_size() const override { return size; }
    void set_inner_size(Size, Units) override;
    void set_min_inner_size(Size logical) override { min_inner_size = logical; }
    double scale_factor() const override { return scale; }

    bool visible() const override { return shown; }
    void show() override;
    void hide() override;
    void focus() override;
    bool minimized() const override { return is_minimized; }
    bool maximized() const override { return is_maximized; }
    void minimize() override;
    void maximize() override { is_maximized = true; }
    void restore() override { is_minimized = is_maximized = false; }

    void begin_move() override { ++move_count; }
    void begin_resize(WindowEdge edge) override { resize_edges.push_back(edge); }

    void set_title(std::string const& text) override { title = text; }
    Result<void> set_icon(RgbaImage const&) override;
    void set_always_on_top(bool on) override { always_on_top = on; }
    void set_skip_taskbar(bool on) override { skip_taskbar = on; }
    void set_focusable(bool on) override { focusable = on; }
    Result<void> set_click_through(bool on) override;
    bool transparent() const override { return options.transparent && platform_composited(); }

    void set_event_handler(std::function<void(WindowEvent const&)> handler) override { m_handler = std::move(handler); }

    // The window as the shell left it. Positions are outer, sizes inner, both physical.
    WindowOptions options;
    std::string title;
    std::optional<Point> position;
    Size size;
    std::optional<Size> min_inner_size;
    double scale { 1.0 };
    bool shown { false };
    bool focused { false };
    bool is_minimized { false };
    bool is_maximized { false };
    bool always_on_top { false };
    bool skip_taskbar { false };
    bool focusable { true };
    bool click_through { false };
    std::optional<RgbaImage> icon;
    int move_count { 0 };
    std::vector<WindowEdge> resize_edges;
    // Set to make the next calls fail with this error.
    std::optional<Error> fail_icon;
    std::optional<Error> fail_click_through;
    std::optional<Error> fail_web_view;

    // What the user or the desktop does; each queues the window event.
    void user_move(Point outer);
    void user_resize(Size inner_physical);
    void user_close();
    // Focus in on this window (and out on the one that had it), or focus out.
    void user_focus(bool in);
    void change_scale(double new_scale);

    void emit(WindowEvent event);

private:
    bool platform_composited() const;

    FakePlatform& m_platform;
    WindowId m_id;
    std::unique_ptr<FakeWebView> m_web_view;
    std::function<void(WindowEvent const&)> m_handler;
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
};

class FakeTray final : public Tray {
public:
    explicit FakeTray(FakePlatform& platform);
    ~FakeTray() override;

    Result<void> set_image(RgbaImage const&) override;
    void set_tooltip(std::string const& text) override { tooltip = text; }
    void set_menu(std::vector<MenuItem> items) override { menu = std::move(items); }
    void set_checked(std::string const& id, bool checked) override;
    void popup_menu(Point anchor, MenuHorizontal, MenuVertical) override;
    void set_event_handler(std::function<void(TrayEvent const&)> handler) override
    {
        m_event_handler = std::move(handler);
    }
    void set_menu_handler(std::function<void(std::string const&)> handler) override
    {
        m_menu_handler = std::move(handler);
    }

    RgbaImage image;
    std::string tooltip;
    std::vector<MenuItem> menu;
    int image_changes { 0 };
    std::optional<Error> fail_image;
    struct Popup {
        Point anchor;
        MenuHorizontal horizontal;
        MenuVertical vertical;
    };
    std::vector<Popup> popups;

    // A click: queues a pressed and a released event (released only for `state` released), or
    // one event of `state` given explicitly.
    void click(MouseButton, Rect icon_rect);
    void send(TrayEvent event);
    // Picks a menu item as the user would from the open menu; false when no such enabled item.
    bool choose(std::string const& item_id);
    MenuItem const* item(std::string const& id) const;

private:
    FakePlatform& m_platform;
    std::function<void(TrayEvent const&)> m_event_handler;
    std::function<void(std::string const&)> m_menu_handler;
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
};

struct FakeDialog {
    enum class Kind { info, error, confirm, pick_folder, pick_file };
    Kind kind { Kind::info };
    std::string title;
    std::string body;
    std::filesystem::path start_dir;
    std::vector<FileFilter> filters;
};

class FakePlatform final : public Platform {
public:
    FakePlatform();
    ~FakePlatform() override;

    // EventLoop. `run` delivers queued work and waits for posts from other threads until `quit`.
    int run() override;
    void quit(int status = 0) override;
    bool post(LoopQueue::Task task) override { return m_queue->post(std::move(task)); }
    LoopProxy proxy() override { return LoopProxy(m_queue); }
    // As in the real backend, a drain under way (a task that runs a nested loop) still holds the
    // rest of its batch. Page messages arrive here as queued tasks, delivered outside the drain
    // that carries them; the tasks of the same drain behind one were posted after it, so beyond
    // that only what waits in the queue counts.
    bool nothing_queued() const override { return m_draining == 0 && !m_queue->pending(); }
    // Delivers everything queued, including what those tasks queue, until nothing is left.
    // Returns the number of tasks run. A task may call it again: that is a nested loop.
    size_t run_until_idle();
    bool quit_requested() const { return m_quit_status.has_value(); }
    std::optional<int> quit_status() const { return m_quit_status; }

    Result<std::unique_ptr<Window>> create_window(WindowOptions const&) override;
    Result<std::unique_ptr<Tray>> create_tray(RgbaImage const& image, std::string const& tooltip) override;
    std::vector<Monitor> monitors() override { return monitor_list; }

    void show_message(
        MessageKind, std::string const& title, std::string const& body, std::function<void()> done) override;
    void confirm(std::string const& title, std::string const& body, std::function<void(bool)> done) override;
    void pick_folder(std::string const& title, std::filesystem::path const& start_dir,
        std::function<void(std::optional<std::filesystem::path>)> done) override;
    void pick_file(std::string const& title, std::filesystem::path const& start_dir,
        std::vector<FileFilter> const& filters,
        std::function<void(std::optional<std::filesystem::path>)> done) override;

    Result<void> register_hotkey(int32_t id, Hotkey const&) override;
    void unregister_hotkey(int32_t id) override { hotkeys.erase(id); }
    void set_hotkey_handler(std::function<void(int32_t)> handler) override { m_hotkey_handler = std::move(handler); }

    Result<void> open_url(std::string const& url) override;
    Result<void> open_folder(std::filesystem::path const& folder) override;
    Result<void> show_item(std::filesystem::path const& item) override;

    Result<std::optional<std::string>> read_autostart() override;
    Result<void> write_autostart(std::string const& text) override;
    Result<void> remove_autostart() override;

    Result<std::unique_ptr<MediaTransport>> create_media_transport(MediaHandler handler) override;

    // The desktop as the test sets it up.
    std::vector<Monitor> monitor_list { Monitor { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, 1.0, true } };
    // Whether the desktop composites (transparent windows are opaque without).
    bool composited { true };
    // Combinations held by other programs: registering them fails with econflict.
    std::vector<Hotkey> foreign_hotkeys;
    std::optional<Error> fail_window;
    std::optional<Error> fail_tray;
    std::optional<Error> fail_open;
    std::optional<Error> fail_autostart;

    // What the shell did.
    std::map<int32_t, Hotkey> hotkeys;
    std::vector<std::string> opened_urls;
    std::vector<std::filesystem::path> opened_folders;
    std::vector<std::filesystem::path> shown_items;
    std::optional<std::string> autostart_text;

    // Live windows in creation order, the tray when one exists.
    std::vector<FakeWindow*> windows() const { return m_windows; }
    FakeWindow* window(WindowId) const;
    FakeWindow* focused_window() const;
    FakeTray* tray() const { return m_tray; }

    // Dialogs waiting for an answer, oldest first.
    std::vector<FakeDialog> dialogs() const;
    // Answers the oldest open dialog (its callback is queued); false when none is open or the
    // answer does not fit its kind.
    bool answer_message();
    bool answer_confirm(bool yes);
    bool answer_pick(std::optional<std::filesystem::path> path);

    // A hotkey press: queues the handler call when `id` is registered; false otherwise.
    bool press_hotkey(int32_t id);
    // Presses the combination: finds the id registered for it.
    bool press_hotkey(Hotkey const&);

    // Backend internals for the fake objects.
    // Queues what the desktop or a page does: it runs as the real loop runs its callbacks, outside
    // any drain of posted tasks (but inside the drains around a nested loop).
    void deliver(LoopQueue::Task event);
    void window_created(FakeWindow*);
    void window_destroyed(FakeWindow*);
    void tray_destroyed(FakeTray*);
    void set_focused(FakeWindow* window, bool in);

private:
    struct OpenDialog;

    std::shared_ptr<LoopQueue> m_queue;
    std::optional<int> m_quit_status;
    bool m_running { false };
    // Drains of `run_until_idle` under way: more than one inside a nested loop.
    int m_draining { 0 };
    WindowId m_next_window_id { 1 };
    std::vector<FakeWindow*> m_windows;
    FakeWindow* m_focused { nullptr };
    FakeTray* m_tray { nullptr };
    std::vector<std::unique_ptr<OpenDialog>> m_dialogs;
    std::function<void(int32_t)> m_hotkey_handler;
};

}
