#pragma once

// How a web view draws, in WebKit's terms.

#include "platform/web_view.h"

#include <webkit2/webkit2.h>

namespace nimbrel::gtk {

// Sets a new view's drawing; for `on_demand`, also the watch that moves it to the GPU when a page
// needs it (scripts in `content`, a handler that lives as long as the view).
void set_up_compositing(WebKitWebView*, WebKitUserContentManager* content, Compositing);

// `software` or `accelerated`, as the view draws now.
Compositing current_compositing(WebKitWebView*);

}
