#include "platform/gtk/gtk_web_view.h"

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_web_settings.h"
#include "platform/gtk/web_process/navigation_guard_protocol.h"

#include <system_error>

namespace nimbrel::assets {
std::string_view ipc_shim_js();
std::string_view ipc_forwarder_js();
}

namespace nimbrel::gtk {

namespace {

char const view_key[] = "nimbrel-web-view";
char const world_name[] = "shell";

void add_script(WebKitUserContentManager* content, char const* source, char const* world)
{
    g_autoptr(WebKitUserScript) script = world
        ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
        : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
}

// Where the web-process navigation guard is: beside the build's output, or installed beside the
// executable. None found: main-frame navigations are judged at their response only.
std::optional<std::filesystem::path> navigation_guard_dir()
{
    static std::optional<std::filesystem::path> const found = []() -> std::optional<std::filesystem::path> {
        std::error_code ec;
        std::vector<std::filesystem::path> candidates;
        if (auto const exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec)
            candidates.push_back(exe.parent_path() / "../lib/nimbrel/web-extensions");
        candidates.emplace_back(NIMBREL_WEB_EXTENSION_BUILD_DIR);
        for (auto const& dir : candidates) {
            if (std::filesystem::is_regular_file(dir / navigation_guard::module_name, ec))
                return dir.lexically_normal();
        }
        std::cerr << "nimbrel: the navigation guard module is missing; blocked navigations will reach the network\n";
        return std::nullopt;
    }();
    return found;
}

PermissionKind permission_kind(WebKitPermissionRequest* request)
{
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return PermissionKind::notification;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        return PermissionKind::clipboard_read;
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        return PermissionKind::geolocation;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        return PermissionKind::media_capture;
    return PermissionKind::other;
}

}

Profiles::~Profiles()
{
    for (auto const& [dir, context] : m_contexts)
        g_object_weak_unref(G_OBJECT(context), on_context_finalized, this);
}

void Profiles::on_context_finalized(gpointer self, GObject* context) noexcept
{
    auto& contexts = static_cast<Profiles*>(self)->m_contexts;
    std::erase_if(contexts, [context](auto const& entry) { return G_OBJECT(entry.second) == context; });
}

Result<GObjectPtr<WebKitWebContext>> Profiles::context_for(
    std::filesystem::path const& dir, std::string const& home_origin)
{
    std::error_code ec;
    auto const key = std::filesystem::absolute(dir, ec).lexically_normal().string();
    if (ec)
        return Error::io(ec.message());
    if (auto it = m_contexts.find(key); it != m_contexts.end())
        return GObjectPtr<WebKitWebContext>(WEBKIT_WEB_CONTEXT(g_object_ref(it->second)));
    if (!std::filesystem::is_directory(key, ec))
        return Error { ErrorCode::enoent, "profile directory missing: " + key, {}, {} };

    auto const data = key + "/data";
    auto const cache = key + "/cache";
    // The context holds the only reference to the manager, so both go together.
    g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // Without this, cookies live only as long as the process.
    auto const cookies = data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
        cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager));
    g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
    if (auto const guard = navigation_guard_dir(); guard && !home_origin.empty()) {
        webkit_web_context_set_web_extensions_directory(context.get(), guard->c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(
            context.get(), g_variant_new_string(home_origin.c_str()));
    }
    g_object_weak_ref(G_OBJECT(context.get()), on_context_finalized, this);
    m_contexts.emplace(key, context.get());
    return context;
}

GtkWebView::GtkWebView(WebViewOptions options, GObjectPtr<WebKitWebContext> context, WebKitWebView* view,
    WebKitUserContentManager* content)
    : m_options(std::move(options))
    , m_context(std::move(context))
    , m_view(view)
    , m_content(content)
{
}

Result<std::unique_ptr<GtkWebView>> GtkWebView::create(Profiles& profiles, WebViewOptions options)
{
    auto context = TRY(profiles.context_for(options.profile_dir, options.home_origin));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", content, nullptr));
    // We hold our own reference: the view outlives its removal from the window until we drop it.
    g_object_ref_sink(view);
    // The view and content references belong to the GtkWebView from here on.
    auto web_view = std::unique_ptr<GtkWebView>(new GtkWebView(std::move(options), std::move(context), view, content));
    g_object_set_data(G_OBJECT(view), view_key, web_view.get());

    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_message), web_view.get());
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content, "ipc", world_name))
        return Error::io("cannot register the page message handler");
    web_view->install_scripts();

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), web_view.get());
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_web_process_message), web_view.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), web_view.get());
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), web_view.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), web_view.get());
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), web_view.get());
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), web_view.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), web_view.get());

    if (web_view->m_options.transparent) {
        GdkRGBA const clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(view, &clear);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    set_up_compositing(view, content, web_view->m_options.compositing);
    web_view->set_color_scheme(web_view->m_options.color_scheme);
    gtk_widget_show(GTK_WIDGET(view));
    return web_view;
}

GtkWebView::~GtkWebView()
{
    *m_self = nullptr;
    if (m_content)
        g_signal_handlers_disconnect_by_data(m_content.get(), this);
    if (m_view) {
        g_signal_handlers_disconnect_by_data(m_view.get(), this);
        g_object_set_data(G_OBJECT(m_view.get()), view_key, nullptr);
    }
}

GtkWebView* GtkWebView::from(WebKitWebView* view)
{
    return view ? static_cast<GtkWebView*>(g_object_get_data(G_OBJECT(view), view_key)) : nullptr;
}

void GtkWebView::install_scripts()
{
    // Embedded assets end in a NUL, so their data is a C string.
    add_script(m_content.get(), assets::ipc_forwarder_js().data(), world_name);
    add_script(m_content.get(), assets::ipc_shim_js().data(), nullptr);
    for (auto const& script : m_options.init_scripts)
        add_script(m_content.get(), script.c_str(), nullptr);
}

void GtkWebView::load_url(std::string const& url)
{
    m_own_load = url;
    webkit_web_view_load_uri(m_view.get(), url.c_str());
}

void GtkWebView::load_html(std::string const& html, std::string const& base_url)
{
    m_own_load = base_url;
    webkit_web_view_load_html(m_view.get(), html.c_str(), base_url.c_str());
}

void GtkWebView::reload()
{
    // After a crash the view forgets its address: the reload loads the last one it showed.
    std::string const current = url();
    m_own_load = current.empty() ? m_shown : current;
    webkit_web_view_reload(m_view.get());
}

std::string GtkWebView::url() const
{
    char const* uri = webkit_web_view_get_uri(m_view.get());
    return uri ? uri : "";
}

void GtkWebView::on_uri_changed(GObject*, GParamSpec*, gpointer data) noexcept
{
    guarded("address", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        if (std::string now = self->url(); !now.empty())
            self->m_shown = std::move(now);
    });
}

void GtkWebView::on_title_changed(GObject*, GParamSpec*, gpointer data) noexcept
{
    guarded("title", [&] {
        InPageCallback const in_callback;
        auto* self = static_cast<GtkWebView*>(data);
        if (!self->m_options.on_title_changed)
            return;
        char const* title = webkit_web_view_get_title(self->m_view.get());
        self->m_options.on_title_changed(title ? title : "");
    });
}

// A script's window.open arrives here (a link with a target arrives as a new-window policy
// decision instead). No view is ever made for it: the owner decides where the address goes.
GtkWidget* GtkWebView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept
{
    guarded("new window", [&] {
        InPageCallback const in_callback;
        auto* self = static_cast<GtkWebView*>(data);
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        self->new_window(uri ? uri : "");
    });
    return nullptr;
}

void GtkWebView::new_window(std::string const& url)
{
    if (m_options.on_new_window)
        m_options.on_new_window(url);
    else if (m_options.on_navigation)
        (void)m_options.on_navigation(url);
}

void GtkWebView::evaluate_script(std::string const& script)
{
    // The result is finished and dropped here, so a script that throws stays in the page.
    webkit_web_view_evaluate_javascript(
        m_view.get(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) noexcept {
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value
                = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        },
        nullptr);
}

void GtkWebView::add_init_script(std::string const& script)
{
    m_options.init_scripts.push_back(script);
    add_script(m_content.get(), script.c_str(), nullptr);
}

void GtkWebView::set_init_scripts(std::vector<std::string> scripts)
{
    m_options.init_scripts = std::move(scripts);
    webkit_user_content_manager_remove_all_scripts(m_content.get());
    install_scripts();
}

void GtkWebView::set_color_scheme(ColorScheme scheme)
{
    // WebKitGTK 4.1 has no per-view colour scheme: pages follow the GTK theme's dark preference,
    // which is one setting for the whole screen. The last view to ask wins.
    // FIXME: per-view schemes need a newer WebKit API.
    m_options.color_scheme = scheme;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return;
    static std::optional<gboolean> desktop_value;
    if (!desktop_value) {
        gboolean value = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
        desktop_value = value;
    }
    gboolean const dark = scheme == ColorScheme::dark ? TRUE : scheme == ColorScheme::light ? FALSE : *desktop_value;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

Compositing GtkWebView::compositing() const
{
    return current_compositing(m_view.get());
}

void GtkWebView::focus()
{
    gtk_widget_grab_focus(GTK_WIDGET(m_view.get()));
}

void GtkWebView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept
{
    guarded("page message", [&] {
        InPageCallback const in_callback;
        auto* self = static_cast<GtkWebView*>(data);
        if (!self->m_options.on_message)
            return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!value || !jsc_value_is_string(value))
            return;
        std::size_t const limit = self->m_options.max_message_bytes;
        if (limit > 0) {
            // The length in UTF-16 units, never more than the UTF-8 bytes: a message of hundreds
            // of megabytes is turned away before a copy of it is made.
            g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
            if (length && jsc_value_is_number(length) && jsc_value_to_double(length) > static_cast<double>(limit)) {
                self->m_options.on_message(
                    PageMessage { {}, self->url(), static_cast<std::size_t>(jsc_value_to_double(length)) });
                return;
            }
        }
        g_autofree char* text = jsc_value_to_string(value);
        PageMessage message { text ? text : "", self->url() };
        if (limit > 0 && message.text.size() > limit) {
            message.dropped_length = message.text.size();
            message.text = std::string();
        }
        self->m_options.on_message(std::move(message));
    });
}

// WebKit asks about frame navigations too, without saying which frame. A view with a home origin
// has its main-frame navigations judged in its web process before their request is sent
// (web_process/navigation_guard.cpp, reported through on_web_process_message); the response
// decision below, the one here that knows the main frame, is the second line, for a view without
// the guard module and for loads the guard does not see. An iframe of another origin loads as it
// would in a browser. A view without a hook fails closed at the navigation itself: only its own
// loads pass, frames included.
gboolean GtkWebView::on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) noexcept
{
    auto* self = static_cast<GtkWebView*>(data);
    auto verdict = NavigationDecision::block;
    guarded("navigation", [&] {
        InPageCallback const in_callback;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
                verdict = NavigationDecision::allow;
                return;
            }
            WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
            char const* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
            std::string const target = uri ? uri : "";
            if (self->m_own_load && *self->m_own_load == target) {
                self->m_own_load.reset();
                verdict = NavigationDecision::allow;
            } else if (self->m_options.on_navigation) {
                verdict = self->m_options.on_navigation(target);
            }
            return;
        }
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        char const* uri = webkit_uri_request_get_uri(request);
        std::string const target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Handed to the owner, then refused below whatever it does with the address.
            self->new_window(target);
        } else if (self->m_own_load && *self->m_own_load == target) {
            verdict = NavigationDecision::allow;
        } else if (!self->m_options.on_navigation) {
            verdict = NavigationDecision::block;
        } else {
            verdict = NavigationDecision::allow;
        }
    });
    // The shell opens no second window for a page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || verdict == NavigationDecision::block) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// The web-process guard stopped a main-frame navigation: the hook sees it as it would any other,
// and blocks (and audits) it.
gboolean GtkWebView::on_web_process_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) noexcept
{
    if (g_strcmp0(webkit_user_message_get_name(message), navigation_guard::blocked_message) != 0)
        return FALSE;
    guarded("navigation", [&] {
        InPageCallback const in_callback;
        auto* self = static_cast<GtkWebView*>(data);
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) || !self->m_options.on_navigation)
            return;
        std::string const url = g_variant_get_string(parameters, nullptr);
        if (self->m_options.on_navigation(url) == NavigationDecision::allow)
            std::cerr << "nimbrel: a navigation the guard stopped was allowed by the shell: " << url << "\n";
    });
    return TRUE;
}

// A stopped navigation fails in place of its request; WebKit would show an error page for it.
gboolean GtkWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) noexcept
{
    return g_strcmp0(uri, navigation_guard::stopped_uri) == 0;
}

DownloadDecision GtkWebView::download_decision(std::string const& url)
{
    return m_options.on_download ? m_options.on_download(url) : DownloadDecision::cancel;
}

gboolean GtkWebView::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) noexcept
{
    auto verdict = PermissionDecision::deny;
    guarded("permission", [&] {
        InPageCallback const in_callback;
        auto* self = static_cast<GtkWebView*>(data);
        if (self->m_options.on_permission) {
            char const* uri = webkit_web_view_get_uri(view);
            verdict = self->m_options.on_permission(permission_kind(request), uri ? uri : "");
        }
    });
    if (verdict == PermissionDecision::allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

void GtkWebView::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) noexcept
{
    guarded("web process ended", [&] {
        std::cerr << "nimbrel: a web process ended (reason " << static_cast<int>(reason) << ")\n";
        auto* self = static_cast<GtkWebView*>(data);
        if (!self->m_options.on_process_terminated)
            return;
        // The owner may reload or destroy the view; neither belongs inside WebKit's own signal.
        using Self = std::shared_ptr<GtkWebView*>;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer pending) noexcept -> gboolean {
                guarded("web process ended", [&] {
                    GtkWebView* view = **static_cast<Self*>(pending);
                    if (view && view->m_options.on_process_terminated)
                        view->m_options.on_process_terminated();
                });
                return G_SOURCE_REMOVE;
            },
            new Self(self->m_self), [](gpointer pending) noexcept { delete static_cast<Self*>(pending); });
    });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept
{
    auto verdict = DownloadDecision::cancel;
    guarded("download", [&] {
        InPageCallback const in_callback;
        GtkWebView* self = GtkWebView::from(webkit_download_get_web_view(download));
        // Downloads of views the shell did not make (none today) are refused.
        if (!self)
            return;
        WebKitURIRequest* request = webkit_download_get_request(download);
        std::string const url
            = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
        verdict = self->download_decision(url);
    });
    if (verdict == DownloadDecision::cancel)
        webkit_download_cancel(download);
}

}

namespace nimbrel {

void end_web_process(WebView& view)
{
    if (auto* gtk_view = dynamic_cast<gtk::GtkWebView*>(&view))
        webkit_web_view_terminate_web_process(gtk_view->webkit_view());
}

}
