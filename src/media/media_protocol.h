#pragma once

#include "audit/audit_log.h"
#include "os/file.h"
#include "util/time.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

// One request for an app's media, as the transport received it.
struct MediaRequest {
    std::string method;
    // The path part of the address, e.g. "/m/" + media id.
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
};

// The answer. The body is produced in blocks on the request's own thread, so a large range is
// never held in memory.
struct MediaResponse {
    int status { 200 };
    // In the order they are sent; Content-Length is among them for 200/206 answers.
    std::vector<std::pair<std::string, std::string>> headers;
    // What Content-Length announces: the body's length, or for HEAD the file size with no body.
    std::uint64_t content_length { 0 };
    // Fills `buffer` with the next bytes of the body: the count written, 0 at the end, -1 when
    // the file cannot be read any more. Empty when there is no body.
    std::function<std::int64_t(std::uint8_t* buffer, std::size_t capacity)> body;
    // The same body as `content_length` bytes of an open file from `offset` on, for a transport
    // that sends from the file itself (sendfile). The handle belongs to `body` and stays open
    // while the response exists; a transport that keeps it longer duplicates it.
    struct FileBody {
        os::NativeHandle handle { -1 };
        std::uint64_t offset { 0 };
    };
    std::optional<FileBody> file;

    std::optional<std::string_view> header(std::string_view name) const;
};

// How a file over the whole-file limit is answered when asked for without a usable range: with
// the 416 "use Range" answer, or whole, streamed from the file, for a transport whose media
// elements ask without a range first and never retry (WebKitGTK's); they seek with ranges.
enum class UnrangedLargeMedia { refuse, stream };

// The one app a transport serves, fixed when the app's main window is built. The audit log is
// the shell's (its writes are safe from any thread) and outlives every transport.
struct MediaContext {
    std::string app_id;
    std::string origin;
    std::filesystem::path database;
    std::filesystem::path data_root;
    AuditLog* audit { nullptr };
    Clock clock { now_ms };
    UnrangedLargeMedia unranged_large { UnrangedLargeMedia::refuse };
};

inline constexpr std::int64_t media_lifetime_ms = 43'200'000;
// A handle refreshed less than this long ago is not written again: every request of a playing
// song would otherwise be a committed write to shell.db (two flushes to disk), serialised across
// the song's connections. Its life is short by at most this much.
inline constexpr std::int64_t media_refresh_interval_ms = 60'000;

// Answers one request. Runs on the transport's thread with a store connection of that thread's
// own (kept for its next requests), so requests never wait for the main thread and share nothing.
MediaResponse handle_media_request(MediaContext const&, MediaRequest const&);

// The type a media element is told, from the file name's extension.
std::string media_mime_for(std::string_view rel_path);

// Called by a transport for every request; answers on the calling thread.
using MediaHandler = std::function<MediaResponse(MediaRequest const&)>;

}
