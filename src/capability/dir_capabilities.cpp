/*
 * Gives apps access to directories in two ways. fs_dir_request makes or reuses a grant on a shared
 * folder under the Data Root and answers at once. A folder elsewhere takes two steps around a
 * dialog: begin_folder_pick checks the call and returns a record, and finish_folder_pick later
 * turns the user's choice into a stored grant. Both ways look for an existing grant before they
 * insert one.
 */
#include "capability/dir_capabilities.h"

#include "capability/sandbox_dir.h"
#include "util/ids.h"
#include "util/path_rules.h"
#include "util/utf8.h"

#include <cerrno>

namespace nimbrel {

namespace {

Error error(ErrorCode code, std::string message)
{
    return { code, std::move(message), {}, {} };
}

// The first `count` code points of a UTF-8 text (bytes of an invalid sequence count one each).
std::string first_characters(std::string_view text, std::size_t count)
{
    // pos moves by whole code points, so the cut never splits a valid one: the first 2 characters
    // of "é/a" are 3 bytes.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
        next_code_point(text, pos);
    }
    return std::string(text.substr(0, pos));
}

}

Result<SharedGrant> create_shared_grant(Store& store, std::filesystem::path const& data_root, std::string_view app_id,
    std::string_view name, std::string_view mode)
{
    // An existing grant comes back as stored, so its mode may differ from the one asked for;
    // fs_dir_request replies with the mode of the grant, not of the request.
    if (auto existing = TRY(store.get_grant_by_label(app_id, name))) {
        return SharedGrant { std::move(*existing), false };
    }
    std::string rel_path = "shared/" + std::string(name);
    auto root = SandboxDir::open_path(data_root, FollowLast::yes);
    if (!root) {
        return Error::io("创建目录失败: " + sandbox_error_text(root.error()));
    }
    // Private like the rest of the Data Root, whatever umask the shell was started with.
    if (auto made = root->make_dirs(rel_path, 0700); !made) {
        return Error::io("创建目录失败: " + sandbox_error_text(made.error()));
    }
    DirGrant grant {
        .grant_id = new_identifier(),
        .app_id = std::string(app_id),
        .label = std::string(name),
        .rel_path = rel_path,
        .mode = std::string(mode),
        .source = "request",
        .root_kind = "data_root",
        .host_root = std::nullopt,
    };
    // The row is inserted after the directory has been made, so a failure to create the directory
    // leaves no grant behind.
    TRY(store.insert_grant(grant));
    return SharedGrant { std::move(grant), true };
}

Result<Json> fs_dir_request(FileContext& ctx, Json const& args)
{
    auto slug = args.find("slug");
    if (slug == args.end() || !slug->is_string()) {
        return Error::invalid("缺少 slug");
    }
    auto name = validate_dir_name(slug->get_ref<std::string const&>());
    if (!name) {
        return Error::invalid(name.error());
    }
    auto mode_it = args.find("mode");
    std::string mode = mode_it != args.end() && *mode_it == "ro" ? "ro" : "rw";
    auto shared = TRY(create_shared_grant(ctx.store, ctx.data_root, ctx.app_id, *name, mode));
    // Reusing a grant changes nothing, so it leaves no audit record.
    if (shared.created) {
        ctx.audit.write("dir.request", ctx.app_id,
            { { "grant_id", shared.grant.grant_id }, { "rel_path", shared.grant.rel_path },
                { "mode", shared.grant.mode } });
    }
    return Json {
        { "grant_id", shared.grant.grant_id },
        { "label", shared.grant.label },
        { "mode", shared.grant.mode },
    };
}

Result<FolderPickRequest> begin_folder_pick(std::optional<FolderPickRequest> const& pending, CapabilityCall const& call)
{
    // Only a pending selection of the same app refuses the call; one that belongs to another app
    // passes this check.
    if (pending && pending->app_id == call.app_id) {
        return error(ErrorCode::ebusy, "已有进行中的目录选择，请先完成或取消");
    }
    std::string mode = "ro";
    // A missing or non-string mode keeps the read-only default, while a string other than the two
    // known ones is an error.
    if (auto it = call.args.find("mode"); it != call.args.end() && it->is_string()) {
        auto const& given = it->get_ref<std::string const&>();
        if (given != "ro" && given != "rw") {
            return Error::invalid("mode 只能是 ro / rw: " + given);
        }
        mode = given;
    }
    std::string label = "外部目录";
    if (auto it = call.args.find("label"); it != call.args.end() && it->is_string()) {
        label = it->get<std::string>();
    }
    return FolderPickRequest { call.app_id, call.window_label, call.request_id, mode, label };
}

Result<Json> finish_folder_pick(FileContext& ctx, FolderPickRequest const& request,
    std::optional<std::filesystem::path> const& folder, bool window_open)
{
    // Cancelling is a normal answer, not an error. It is tested before the window, so a cancelled
    // dialog is recorded as user-cancel even if the window has closed meanwhile.
    if (!folder) {
        ctx.audit.write("dir.pick.cancel", ctx.app_id, { { "reason", "user-cancel" } });
        return Json { { "cancelled", true } };
    }
    if (!window_open) {
        ctx.audit.write("dir.pick.cancel", ctx.app_id, { { "reason", "session-gone" } });
        return error(ErrorCode::eauth, "窗口已关闭，目录授权未生效");
    }
    // The permission and the app are looked up after the dialog has closed, since either may have
    // gone while the user was choosing.
    if (!TRY(ctx.store.has_permission(ctx.app_id, "fs.dir.external"))) {
        return error(ErrorCode::eperm, "缺少权限: fs.dir.external");
    }
    if (!TRY(ctx.store.get_app(ctx.app_id))) {
        return error(ErrorCode::enoent, "应用不存在");
    }
    std::error_code ec;
    auto real = std::filesystem::canonical(*folder, ec);
    // ec is tested twice: first for canonical, then for is_directory, which reuses it.
    if (ec || !std::filesystem::is_directory(real, ec) || ec) {
        return error(ErrorCode::enoent, "所选目录不存在或不可访问");
    }
    std::string host_root = real.string();
    // A folder already granted keeps its stored mode: picking it again with "rw" when the grant
    // says "ro" still answers "ro", and no second row or audit record is written.
    auto grant = TRY(ctx.store.find_external_grant(ctx.app_id, host_root));
    if (!grant) {
        // The root directory "/" has an empty filename, hence the fallback label below.
        std::string name = real.filename().string();
        grant = DirGrant {
            .grant_id = new_identifier(),
            .app_id = ctx.app_id,
            .label = name.empty() ? "external" : name,
            .rel_path = "",
            .mode = request.mode == "rw" ? "rw" : "ro",
            .source = "external",
            .root_kind = "external",
            .host_root = host_root,
        };
        TRY(ctx.store.insert_grant(*grant));
        // The audit record holds at most 120 characters of the path; the reply below carries it
        // whole.
        ctx.audit.write("dir.pick", ctx.app_id,
            { { "grant_id", grant->grant_id }, { "root_kind", "external" },
                { "host_root", first_characters(host_root, 120) }, { "mode", grant->mode } });
    }
    // The request's label only affects this reply and is not stored. begin_folder_pick fills in a
    // default, so the grant's own label shows only when the app passed an empty string.
    return Json {
        { "cancelled", false },
        { "grant_id", grant->grant_id },
        { "label", request.label.empty() ? grant->label : request.label },
        { "mode", grant->mode },
        { "root_kind", "external" },
        { "display_path", host_root },
    };
}

}
