#pragma once

#include "platform/web_view.h"
#include "util/error.h"

#include <cstdint>
#include <memory>

namespace nimbrel {

// The media transport of POSIX desktops: an HTTP listener on 127.0.0.1 at a port the system
// picks, one thread per connection. Requests whose `Host` is not the listener's own address are
// refused (403), so a page of another site that rebinds a name to 127.0.0.1 gets nothing. Every
// address it serves starts with a random segment of its own (`base_url` is
// "http://127.0.0.1:PORT/<random>/m/"); a request without it is answered 404 without reaching
// `handler`. Every other request goes to `handler` on the connection's thread, with the path from
// "/m/" on. Connections still sending their request are bounded in number and time, so strangers
// holding connections open cannot keep the app's own requests out. Closing the transport stops
// the listener and waits for its threads.
Result<std::unique_ptr<MediaTransport>> start_media_listener(MediaHandler handler);

// What the listeners of this process have answered so far (for tests and benchmarks): requests
// that reached the handler, those of them with a `Range` header, the 206 answers, and the
// furthest first byte of those (where a seek went).
struct MediaListenerCounts {
    std::uint64_t requests { 0 };
    std::uint64_t ranged { 0 };
    std::uint64_t partial { 0 };
    std::uint64_t furthest_partial_start { 0 };
};
MediaListenerCounts media_listener_counts();

}
