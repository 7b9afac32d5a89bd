/*
 * Answers a page's request for a media file. The path yields a handle id, the handle row names a
 * grant, and the grant resolves to a directory and a file; this chain is walked again for every
 * GET or HEAD, so an expired handle or a removed grant takes effect at the next request. The
 * method and the Range header then choose between headers alone, the whole file and a part of it.
 * A store connection is kept per thread, and an open file lives on in the response's body
 * function.
 */
#include "media/media_protocol.h"

#include "capability/grant_resolver.h"
#include "db/store.h"
#include "media/range.h"
#include "util/text.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

namespace nimbrel {

namespace {

// Every answer starts here, errors included: without the allow-origin header a browser hides even
// the status from the page's script, and without the expose list the script could not read
// Content-Range.
MediaResponse bare(MediaContext const& ctx, int status)
{
    MediaResponse response;
    response.status = status;
    response.headers = {
        { "Access-Control-Allow-Origin", ctx.origin },
        { "Access-Control-Allow-Methods", "GET, HEAD, OPTIONS" },
        { "Access-Control-Allow-Headers", "Range, If-Range" },
        { "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges" },
        { "Vary", "Origin" },
    };
    return response;
}

// `length` is only announced here. HEAD passes the file size and leaves the body unset.
MediaResponse with_content_headers(MediaContext const& ctx, int status, std::string const& mime, std::uint64_t length)
{
    auto response = bare(ctx, status);
    response.headers.emplace_back("Content-Type", mime);
    response.headers.emplace_back("Accept-Ranges", "bytes");
    response.headers.emplace_back("Content-Length", std::to_string(length));
    response.headers.emplace_back("Cache-Control", "no-store");
    response.content_length = length;
    return response;
}

// The page sees the same bare 404 whatever the reason; the reason goes to the audit log alone,
// with at most the first 8 characters of the id.
MediaResponse refuse(MediaContext const& ctx, std::string_view media_id, std::string_view reason)
{
    if (ctx.audit != nullptr) {
        ctx.audit->write("media.deny", ctx.app_id,
            { { "media_id", std::string(media_id.substr(0, 8)) }, { "reason", std::string(reason) } });
    }
    return bare(ctx, 404);
}

// Blocks of the file from `first` on, `length` bytes in all, read as the transport asks.
std::function<std::int64_t(std::uint8_t*, std::size_t)> file_body(
    os::File file, std::uint64_t first, std::uint64_t length)
{
    struct State {
        os::File file;
        std::uint64_t next;
        std::uint64_t left;
    };
    // std::function needs a copyable callable, so the file and the position sit behind a shared
    // pointer. Copies of the body therefore advance together, and the file stays open until the
    // last one is gone.
    auto state = std::make_shared<State>(State { std::move(file), first, length });
    return [state](std::uint8_t* buffer, std::size_t capacity) -> std::int64_t {
        if (state->left == 0) {
            return 0;
        }
        // Bounded by both buffer and remainder: 1000 bytes read through a buffer of 400 come as
        // 400, 400 and 200, then 0.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, state->left));
        auto got = os::pread_all(state->file, { reinterpret_cast<char*>(buffer), want }, state->next);
        if (!got || *got == 0) {
            // A file that shrank since its size was taken cannot fill the announced length.
            return -1;
        }
        state->next += *got;
        state->left -= *got;
        return static_cast<std::int64_t>(*got);
    };
}

// A rollback-journal database can answer "locked" to a fresh connection while the main thread
// commits, even within the busy timeout; a lookup that lost that race is tried again (up to the
// same 2000 ms) rather than refusing a valid handle.
template<typename F> auto busy_retry(F lookup)
{
    auto result = lookup();
    // 200 pauses of 10 ms make the 2000 ms, not counting the lookups themselves. A row that does
    // not exist is a successful lookup, so it is returned at once, as are other errors.
    for (int attempt = 0; attempt < 200 && !result && result.error().code == ErrorCode::ebusy; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = lookup();
    }
    return result;
}

// The calling thread's own connection to `database`, opened on its first request and kept for the
// next ones (a transport serves a connection's requests on one thread). Opening a connection and
// reading the schema again for every range of a playing song cost more than answering it.
Store* thread_store(std::filesystem::path const& database)
{
    struct Cached {
        std::filesystem::path database;
        std::optional<Store> store;
    };
    thread_local Cached cached;
    if (!cached.store || cached.database != database) {
        // The old connection is dropped before the new one is opened. If opening fails the cache
        // stays empty, and the thread's next request tries again.
        cached.store.reset();
        auto opened = open_store(database);
        if (!opened) {
            return nullptr;
        }
        cached.database = database;
        cached.store.emplace(std::move(*opened));
    }
    return &*cached.store;
}

}

// "Song.FLAC" gives "audio/flac". The last dot of the whole path counts, so for "a.mp3/readme" the
// extension is "mp3/readme", which matches nothing and falls back to the general type.
std::string media_mime_for(std::string_view rel_path)
{
    auto dot = rel_path.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    auto extension = lower_ascii(rel_path.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        { "mp3", "audio/mpeg" },
        { "flac", "audio/flac" },
        { "m4a", "audio/mp4" },
        { "aac", "audio/aac" },
        { "ogg", "audio/ogg" },
        { "opus", "audio/ogg" },
        { "wav", "audio/wav" },
        { "webm", "audio/webm" },
        { "png", "image/png" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "gif", "image/gif" },
        { "webp", "image/webp" },
        { "avif", "image/avif" },
        { "mp4", "video/mp4" },
        { "m4v", "video/mp4" },
        { "pdf", "application/pdf" },
    };
    for (auto const& [ext, mime] : types) {
        if (ext == extension) {
            return std::string(mime);
        }
    }
    return "application/octet-stream";
}

MediaResponse handle_media_request(MediaContext const& ctx, MediaRequest const& request)
{
    // A preflight is answered before the path or the store is looked at.
    if (request.method == "OPTIONS") {
        return bare(ctx, 204);
    }
    constexpr std::string_view prefix = "/m/";
    if (!request.path.starts_with(prefix)) {
        return bare(ctx, 404);
    }
    std::string_view media_id = std::string_view(request.path).substr(prefix.size());
    // The id must be the single remaining segment: "/m/" and "/m/a/b" end here, without a lookup
    // or an audit entry.
    if (media_id.empty() || media_id.find('/') != std::string_view::npos) {
        return bare(ctx, 404);
    }

    auto* store = thread_store(ctx.database);
    if (store == nullptr) {
        return bare(ctx, 500);
    }
    auto handle = busy_retry([&] { return store->get_media_handle(media_id); });
    // The outer test is a failed lookup, the inner one a missing row; both are refused alike.
    if (!handle || !*handle) {
        return refuse(ctx, media_id, "orphan");
    }
    if ((*handle)->app_id != ctx.app_id) {
        return refuse(ctx, media_id, "app_mismatch");
    }
    // One reading serves the expiry test and the refresh below. A handle extended at t expires at
    // t + 43200000: at t + 59999 the refresh difference is 59999 and nothing is written, at t +
    // 60000 it is extended.
    std::int64_t now = ctx.clock();
    if (now >= (*handle)->expires_at) {
        return refuse(ctx, media_id, "expired");
    }
    auto grant = busy_retry([&] { return store->get_grant((*handle)->grant_id); });
    if (!grant || !*grant) {
        return refuse(ctx, media_id, "revoked");
    }
    if ((*grant)->app_id != ctx.app_id) {
        return refuse(ctx, media_id, "app_mismatch");
    }
    // The resolver is given this one grant only, so the stored path cannot be resolved under
    // another grant of the app.
    std::vector<DirGrant> grants { **grant };
    auto resolved = resolve_grant(grants, ctx.data_root, (*grant)->grant_id, (*handle)->rel_path);
    if (!resolved) {
        return refuse(ctx, media_id, "revoked");
    }
    auto st = resolved->dir.stat(resolved->rel);
    // Checked again although media_open did so, because the file may have been removed or replaced
    // by a directory since.
    if (!st || st->is_directory() || resolved->rel.empty()) {
        return refuse(ctx, media_id, "orphan");
    }
    auto size = st->size;
    // A lost refresh only shortens the handle's life.
    if (now + media_lifetime_ms - (*handle)->expires_at >= media_refresh_interval_ms) {
        (void)store->extend_media_handle(media_id, now + media_lifetime_ms);
    }

    auto const& mime = (*handle)->mime;
    // HEAD ignores any Range header and reports the full size.
    if (request.method == "HEAD") {
        return with_content_headers(ctx, 200, mime, size);
    }
    if (request.method != "GET") {
        return bare(ctx, 405);
    }
    auto decision = decide_range(request.header("Range"), size);
    // Only the 416 for a large file without a usable range becomes a plain 200; a range outside
    // the file stays 416.
    if (decision.use_range_hint && ctx.unranged_large == UnrangedLargeMedia::stream) {
        decision = RangeDecision {};
    }
    if (decision.status == 416) {
        auto response = bare(ctx, 416);
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        if (decision.use_range_hint) {
            response.headers.emplace_back("X-Nimbrel-Hint", "use Range");
        }
        return response;
    }
    // `length()` is 0 for a whole-file decision, so the file size has to stand in for it.
    std::uint64_t first = decision.status == 206 ? decision.first : 0;
    std::uint64_t length = decision.status == 206 ? decision.length() : size;
    auto file = resolved->dir.open_file(resolved->rel, os::FileOpen::read);
    if (!file) {
        return bare(ctx, 500);
    }
    auto response = with_content_headers(ctx, decision.status, mime, length);
    // Bytes 0 to 499 of 1000 are announced as "bytes 0-499/1000" with a Content-Length of 500.
    if (decision.status == 206) {
        response.headers.emplace_back("Content-Range",
            "bytes " + std::to_string(decision.first) + "-" + std::to_string(decision.last) + "/"
                + std::to_string(size));
    }
    // The native handle has to be read before `file` is moved into the body, which owns it from
    // then on.
    response.file = MediaResponse::FileBody { file->native(), first };
    response.body = file_body(std::move(*file), first, length);
    return response;
}

}
