#include "platform/gtk/gtk_web_settings.h"

namespace nimbrel::gtk {

namespace {

// A world of its own, so the watch never meets the page channel's handler.
char const watch_world[] = "compositing";

// In the page's world, because only there can a WebGL request be seen: it tells the watch with an
// event and otherwise leaves getContext as it was.
char const gpu_request_script[] = R"js((function () {
  var proto = window.HTMLCanvasElement && HTMLCanvasElement.prototype;
  if (!proto || !proto.getContext) return;
  var original = proto.getContext, dispatch = EventTarget.prototype.dispatchEvent, doc = document, Ev = Event;
  var gpu = { 'webgl': 1, 'webgl2': 1, 'experimental-webgl': 1, 'webgpu': 1 }, told = false;
  proto.getContext = function getContext(type) {
    if (!told && typeof type === 'string' && gpu[type.toLowerCase()] === 1) {
      told = true;
      dispatch.call(doc, new Ev('__nimbrel_gpu'));
    }
    return original.apply(this, arguments);
  };
})();)js";

// In the watch's world: a video that starts playing or a WebGL request asks once for the GPU.
char const watch_script[] = R"js((function () {
  var asked = false;
  function ask() {
    if (asked) return;
    asked = true;
    window.webkit.messageHandlers.compositing.postMessage('gpu');
  }
  document.addEventListener('play', function (e) { if (e.target instanceof HTMLVideoElement) ask(); }, true);
  document.addEventListener('__nimbrel_gpu', ask, true);
})();)js";

void set_policy(WebKitWebView* view, WebKitHardwareAccelerationPolicy policy)
{
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view), policy);
}

void add_watch_script(WebKitUserContentManager* content, char const* source, char const* world)
{
    WebKitUserScript* script = world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                                     : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void on_gpu_wanted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) noexcept
{
    // For good: going back to software when the video ends would repaint the page twice.
    set_policy(WEBKIT_WEB_VIEW(data), WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

}

void set_up_compositing(WebKitWebView* view, WebKitUserContentManager* content, Compositing compositing)
{
    // WebKit's own "on demand" composites every page on the GPU, so ours starts in software.
    set_policy(view,
        compositing == Compositing::accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (compositing != Compositing::on_demand)
        return;
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content, "compositing", watch_world)) {
        // Without the watch the view stays on the GPU, as WebKit would have it.
        set_policy(view, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        return;
    }
    g_signal_connect_object(
        content, "script-message-received::compositing", G_CALLBACK(on_gpu_wanted), view, G_CONNECT_DEFAULT);
    add_watch_script(content, gpu_request_script, nullptr);
    add_watch_script(content, watch_script, watch_world);
}

Compositing current_compositing(WebKitWebView* view)
{
    return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view))
            == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
        ? Compositing::software
        : Compositing::accelerated;
}

}
