#pragma once

#include "platform/gtk/gtk_internal.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel::gtk {

// A WebKitWebView with the shell's ipc channel. The message handler lives in the isolated script
// world "shell", which only the top frame's forwarder script uses, so a frame cannot post.
class GtkWebView final : public WebView {
public:
    static Result<std::unique_ptr<GtkWebView>> create(Profiles&, WebViewOptions options);
    ~GtkWebView() override;

    void load_url(std::string const& url) override;
    void load_html(std::string const& html, std::string const& base_url) override;
    void reload() override;
    std::string url() const override;
    void evaluate_script(std::string const& script) override;
    void add_init_script(std::string const& script) override;
    void set_init_scripts(std::vector<std::string> scripts) override;
    void set_color_scheme(ColorScheme) override;
    Compositing compositing() const override;
    void focus() override;

    GtkWidget* widget() const { return GTK_WIDGET(m_view.get()); }
    // The WebKit view itself (tests end its web process through it).
    WebKitWebView* webkit_view() const { return m_view.get(); }
    // The shell's view behind a WebKit view (null for views it did not make).
    static GtkWebView* from(WebKitWebView*);

    // The user content of every document; the forwarder first, so that it listens before any
    // page or init script can post.
    void install_scripts();
    DownloadDecision download_decision(std::string const& url);

private:
    GtkWebView(WebViewOptions options, GObjectPtr<WebKitWebContext> context, WebKitWebView* view,
        WebKitUserContentManager* content);

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) noexcept;
    static gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer) noexcept;
    static gboolean on_web_process_message(WebKitWebView*, WebKitUserMessage*, gpointer) noexcept;
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) noexcept;
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer) noexcept;
    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) noexcept;
    static void on_uri_changed(GObject*, GParamSpec*, gpointer) noexcept;
    static void on_title_changed(GObject*, GParamSpec*, gpointer) noexcept;
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept;
    // A page's request for a new window: the new-window hook, else the navigation hook as before.
    void new_window(std::string const& url);

    WebViewOptions m_options;
    // Before the view, so it goes after it: the last view of a profile ends the profile's context.
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitWebView> m_view;
    GObjectPtr<WebKitUserContentManager> m_content;
    // The address of the load the shell itself started last, allowed without asking the hook.
    std::optional<std::string> m_own_load;
    // The last address the view showed (a crashed view reports none).
    std::string m_shown;
    // Cleared when the view goes, for callbacks that run later from the main loop.
    std::shared_ptr<GtkWebView*> m_self { std::make_shared<GtkWebView*>(this) };
};

// Routes the downloads of a context to the view that started them.
void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer) noexcept;

}
