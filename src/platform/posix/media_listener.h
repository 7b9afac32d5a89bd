#pragma once

#include "platform/web_view.h"
#include "util/error.h"

#include <memory>

namespace nimbrel {

// The media transport of POSIX desktops: an HTTP listener on 127.0.0.1 at a port the system
// picks, one thread per connection. Requests whose `Host` is not the listener's own address are
// refused (403), so a page of another site that rebinds a name to 127.0.0.1 gets nothing. Every
// other request goes to `handler` on the connection's thread. Closing the transport stops the
// listener and waits for its threads.
Result<std::unique_ptr<MediaTransport>> start_media_listener(MediaHandler handler);

}
