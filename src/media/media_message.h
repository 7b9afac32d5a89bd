#pragma once

#include "os/file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a media transport carries between the pages and the media handler: the platform layer's
// transports see these types and nothing else of the media module.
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

// Called by a transport for every request; answers on the calling thread.
using MediaHandler = std::function<MediaResponse(MediaRequest const&)>;

}
