/*
 * Opens and closes media handles, the stored rows through which a page may fetch a file by URL.
 * Opening resolves the arguments against the app's grants, checks that the file exists, makes room
 * among the app's handles and only then inserts the new row. Both functions work through the store
 * in the FileContext, and the registered capabilities build a fresh context for each call.
 */
#include "media/media_capabilities.h"

#include "capability/grant_resolver.h"
#include "media/media_protocol.h"
#include "util/ids.h"

#include <cerrno>

namespace nimbrel {

Result<Json> media_open(FileContext& ctx, Json const& args, std::string_view base_url, Clock const& clock)
{
    auto grants = TRY(ctx.store.list_grants(ctx.app_id));
    auto resolved = TRY(resolve_grant(grants, ctx.data_root, args));
    if (resolved.rel.empty()) {
        return Error::invalid("缺少 rel（media.open 需要文件路径）");
    }
    auto st = resolved.dir.stat(resolved.rel);
    if (!st) {
        // A missing file has its own error code, so callers can tell it from other stat failures,
        // which become io errors.
        if (st.error() == ENOENT) {
            return Error { ErrorCode::enoent, "文件不存在", {}, {} };
        }
        return Error::io("文件不存在: " + sandbox_error_text(st.error()));
    }
    if (st->is_directory()) {
        return Error::invalid("目标是目录，不能作为媒体打开");
    }
    // Room is made before the insert: with 64 handles one is deleted, and the new row brings the
    // count back to 64. The break below ends the loop if no oldest row is found, which would
    // otherwise repeat forever.
    while (TRY(ctx.store.count_media_handles(ctx.app_id)) >= max_media_handles) {
        auto oldest = TRY(ctx.store.oldest_media_handle(ctx.app_id));
        if (!oldest) {
            break;
        }
        TRY(ctx.store.delete_media_handle(*oldest));
    }
    auto app = TRY(ctx.store.get_app(ctx.app_id));
    MediaHandle handle {
        .media_id = new_identifier(),
        .app_id = ctx.app_id,
        .grant_id = resolved.grant.grant_id,
        .rel_path = resolved.rel,
        .mime = media_mime_for(resolved.rel),
        .size = static_cast<std::int64_t>(st->size),
        .created_at = clock(),
        .expires_at = 0,
    };
    // Derived from the stored creation time, not a second clock reading, so the life is exact:
    // created at 1000, it ends at 43201000.
    handle.expires_at = handle.created_at + media_lifetime_ms;
    TRY(ctx.store.insert_media_handle(handle));
    return Json {
        { "media_id", handle.media_id },
        { "url", std::string(base_url) + handle.media_id },
        { "mime", handle.mime },
        { "size", handle.size },
        { "expires_at", handle.expires_at },
        { "origin", app ? app->origin : std::string() },
    };
}

Result<Json> media_close(FileContext& ctx, Json const& args)
{
    auto it = args.find("media_id");
    if (it == args.end() || !it->is_string()) {
        return Error::invalid("缺少 media_id");
    }
    auto handle = TRY(ctx.store.get_media_handle(it->get_ref<std::string const&>()));
    // An unknown id and another app's id both skip the deletion and still get ok, so closing twice
    // succeeds and the answer does not reveal whether an id exists.
    if (handle && handle->app_id == ctx.app_id) {
        TRY(ctx.store.delete_media_handle(handle->media_id));
    }
    return Json { { "ok", true } };
}

void register_media_capabilities(AddCapability const& add,
    std::function<FileContext(CapabilityCall const&)> context_for,
    std::function<std::string(std::string const& app_id)> base_url_for, Clock clock)
{
    add("media.open", [context_for, base_url_for, clock](CapabilityCall const& call) -> CapabilityOutcome {
        // Tested before media_open, so without a transport no row is inserted and no older handle
        // is evicted.
        auto base_url = base_url_for(call.app_id);
        if (base_url.empty()) {
            // The app's main window (and with it the transport) is gone, or its listener failed.
            return Error::io("媒体服务不可用");
        }
        auto ctx = context_for(call);
        return outcome_of(media_open(ctx, call.args, base_url, clock));
    });
    add("media.close", [context_for](CapabilityCall const& call) -> CapabilityOutcome {
        auto ctx = context_for(call);
        return outcome_of(media_close(ctx, call.args));
    });
}

}
