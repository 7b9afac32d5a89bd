/*
 * Answers sys.info and the fs.* calls of an app, turning JSON arguments into JSON replies. A disk
 * call has two halves: resolve looks up the app's grants in the store and opens the granted
 * directory, then a function from disk_halves does the work relative to that directory's handle.
 * The halves run back to back in run_in_place, or prepare_file_work does the first and returns the
 * second as a callable for later. The second half uses no FileContext, which lets it run on
 * another thread. register_file_capabilities uses the second way when it gets a hand-off function.
 */
#include "capability/file_capabilities.h"

#include "capability/grant_resolver.h"
#include "util/hash.h"
#include "util/text.h"
#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace nimbrel {

namespace {

Error error(ErrorCode code, std::string message)
{
    return { code, std::move(message), {}, {} };
}

Result<ResolvedGrant> resolve(FileContext& ctx, Json const& args)
{
    auto grants = TRY(ctx.store.list_grants(ctx.app_id));
    return resolve_grant(grants, ctx.data_root, args);
}

enum class Encoding { utf8, base64 };

Result<Encoding> read_encoding(Json const& args)
{
    auto it = args.find("encoding");
    // A missing encoding or one that is not a string counts as utf8; only an unknown string is
    // refused.
    if (it == args.end() || !it->is_string() || *it == "utf8") {
        return Encoding::utf8;
    }
    if (*it == "base64") {
        return Encoding::base64;
    }
    return Error::invalid("不支持的 encoding: " + it->get<std::string>() + "（仅 utf8 / base64）");
}

// Invalid sequences become U+FFFD, so every name can be listed.
std::string lossy_utf8(std::string_view bytes)
{
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        if (next_code_point(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            // next_code_point must move pos on failure too, or this loop would not end.
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

std::string join_rel(std::string const& rel, std::string const& name)
{
    // With an empty rel, the granted directory itself, a plain join would give "/name" with a
    // leading slash.
    return rel.empty() ? name : rel + "/" + name;
}

// Reads `count` bytes from `offset`; fewer when the file ends early.
SysResult<std::string> read_at(os::File const& file, std::uint64_t offset, std::uint64_t count)
{
    // The whole count is allocated before reading, so callers must bound it first; the string is
    // then cut to the bytes that arrived.
    std::string bytes(count, '\0');
    auto done = os::pread_all(file, bytes, offset);
    if (!done) {
        return std::unexpected(done.error());
    }
    bytes.resize(*done);
    return bytes;
}

// The metadata step shared by fs.read and fs.readRange.
Result<os::FileInfo> regular_target(ResolvedGrant const& resolved)
{
    auto st = resolved.dir.stat(resolved.rel);
    if (!st) {
        if (st.error() == ENOENT) {
            return error(ErrorCode::enoent, "文件不存在");
        }
        return Error::io(sandbox_error_text(st.error()));
    }
    // A directory is the one type refused here; other files that are not regular pass on to the
    // open.
    if (st->is_directory()) {
        return Error::invalid("目标是目录，不能读取为文件");
    }
    return *st;
}

std::optional<std::int64_t> non_negative_integer(Json const& value)
{
    // Unsigned values are tested first because is_number_integer is true for them as well. A value
    // of 2^63 or more does not fit the signed result and gives none, and so does a fraction such
    // as 1.0.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(number);
        }
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number >= 0) {
            return number;
        }
    }
    return std::nullopt;
}

}

Json grant_summary(DirGrant const& grant)
{
    return {
        { "grant_id", grant.grant_id },
        { "label", grant.label },
        { "mode", grant.mode },
        { "source", grant.source },
        { "root_kind", grant.root_kind },
    };
}

Result<Json> fs_dirs(FileContext& ctx)
{
    auto grants = TRY(ctx.store.list_grants(ctx.app_id));
    Json list = Json::array();
    for (auto const& grant : grants) {
        list.push_back(grant_summary(grant));
    }
    return list;
}

Result<Json> sys_info(FileContext& ctx, std::span<CapabilitySince const> caps)
{
    // The app is looked up first, so an unknown one gives an error instead of a reply with empty
    // lists.
    auto app = TRY(ctx.store.get_app(ctx.app_id));
    if (!app) {
        return error(ErrorCode::enoent, "应用不存在");
    }
    Json caps_list = Json::array();
    for (auto const& cap : caps) {
        caps_list.push_back({ { "name", cap.name }, { "since", cap.since } });
    }
    Json hosts = Json::array();
    for (auto const& host : TRY(ctx.store.list_hosts(ctx.app_id))) {
        hosts.push_back({ { "host", host.host }, { "port", host.port }, { "scheme", host.scheme } });
    }
    Json types = Json::array();
    for (auto const& type : TRY(ctx.store.list_types(ctx.app_id))) {
        types.push_back(type.kind);
    }
    return Json {
        { "shell_version", "0.4.0" },
        { "bridge_version", "0.4" },
        { "app_id", ctx.app_id },
        { "origin", app->origin },
        { "granted_perms", TRY(ctx.store.list_permissions(ctx.app_id)) },
        { "baseline_perms", Json::array({ "window.render", "fs.own", "kv" }) },
        { "dirs", TRY(fs_dirs(ctx)) },
        { "caps", std::move(caps_list) },
        { "net_hosts", std::move(hosts) },
        { "net_types", std::move(types) },
    };
}

namespace {

// The second halves of the fs.* calls: everything after the grant lookup, the disk work and the
// encoding, which may run on a worker.

Result<Json> list_in(ResolvedGrant& resolved, Json const&)
{
    auto names = resolved.dir.list(resolved.rel);
    if (!names) {
        if (names.error() == ENOENT) {
            return error(ErrorCode::enoent, "读取目录失败：目录不存在");
        }
        return Error::io("读取目录失败: " + sandbox_error_text(names.error()));
    }
    struct Entry {
        std::string name;
        bool is_dir;
        std::int64_t size;
    };
    // Half-written files of the shell's own writes are not the app's: never listed, and those an
    // earlier run left behind go (where the grant allows writing: a read-only one is not changed).
    if (resolved.grant.mode == "rw") {
        // The names were read before this cleanup and may still hold the files it removes; the
        // name test in the loop below drops them.
        resolved.dir.remove_stale_temp_files(resolved.rel);
    }
    std::vector<Entry> entries;
    for (auto const& raw : *names) {
        if (is_replace_temp_name(raw)) {
            continue;
        }
        Entry entry { lossy_utf8(raw), false, 0 };
        // The lookup needs the raw bytes, as the converted name may not exist on disk. An entry
        // whose metadata cannot be read, such as a dangling link, is still listed, as a file of
        // size 0.
        if (auto st = resolved.dir.stat(join_rel(resolved.rel, raw))) {
            entry.is_dir = st->is_directory();
            entry.size = static_cast<std::int64_t>(st->size);
        }
        entries.push_back(std::move(entry));
    }
    // Directories come first, then names in byte order: a directory "z" and files "a" and "B" come
    // out as z, B, a. Names that became equal through U+FFFD keep the order in which they were
    // read.
    std::ranges::stable_sort(entries, [](Entry const& a, Entry const& b) {
        if (a.is_dir != b.is_dir) {
            return a.is_dir;
        }
        return a.name < b.name;
    });
    Json items = Json::array();
    for (auto const& entry : entries) {
        items.push_back({ { "name", entry.name }, { "is_dir", entry.is_dir }, { "size", entry.size } });
    }
    return Json { { "items", std::move(items) } };
}

Result<Json> stat_in(ResolvedGrant& resolved, Json const&)
{
    auto st = resolved.dir.stat(resolved.rel);
    if (!st) {
        // Every failure of the lookup answers "exists": false, not just a missing file.
        return Json { { "exists", false } };
    }
    // Nanoseconds become whole milliseconds: 1,500,900,000 gives 1500.
    std::int64_t modified = st->modified_ns / 1'000'000;
    return Json {
        { "exists", true },
        { "is_dir", st->is_directory() },
        { "size", static_cast<std::int64_t>(st->size) },
        { "modified_ms", modified },
    };
}

Result<Json> read_in(ResolvedGrant& resolved, Json const& args)
{
    TRY(require_rel(resolved.rel));
    auto encoding = TRY(read_encoding(args));
    auto st = TRY(regular_target(resolved));
    // This refuses a large file before its contents are read; the second test below, on the bytes
    // actually read, is the one that binds.
    if (st.size > max_read_size) {
        return error(ErrorCode::etoolarge, "文件超过 32MB 上限");
    }
    // Non-blocking, so a named pipe in a grant cannot hold the main thread (regular files ignore it).
    auto file = resolved.dir.open_file(resolved.rel, os::FileOpen::read);
    if (!file) {
        return Error::io(sandbox_error_text(file.error()));
    }
    // One byte more than the limit tells a file that grew past it since the metadata was read.
    auto bytes = read_at(*file, 0, max_read_size + 1);
    if (!bytes) {
        return Error::io(sandbox_error_text(bytes.error()));
    }
    if (bytes->size() > max_read_size) {
        return error(ErrorCode::etoolarge, "文件超过 32MB 上限");
    }
    // Taken before the bytes are moved into the reply. It counts bytes, not characters, and for
    // base64 it is the size before encoding.
    auto size = static_cast<std::int64_t>(bytes->size());
    if (encoding == Encoding::base64) {
        return Json { { "encoding", "base64" }, { "data", base64_encode(*bytes) }, { "size", size } };
    }
    if (!is_valid_utf8(*bytes)) {
        return Error::invalid("文件不是合法 UTF-8，请使用 encoding=base64");
    }
    return Json { { "encoding", "utf8" }, { "data", std::move(*bytes) }, { "size", size } };
}

Result<Json> read_range_in(ResolvedGrant& resolved, Json const& args)
{
    TRY(require_rel(resolved.rel));
    std::int64_t offset = 0;
    // A missing offset means 0, but one that is present and unusable is an error, null included.
    if (auto it = args.find("offset"); it != args.end()) {
        auto value = non_negative_integer(*it);
        if (!value) {
            return Error::invalid("offset 必须是非负整数");
        }
        offset = *value;
    }
    auto len_it = args.find("len");
    std::optional<std::int64_t> len;
    if (len_it != args.end()) {
        len = non_negative_integer(*len_it);
    }
    // A missing, malformed, negative or zero len ends here, so the cast to unsigned below sees a
    // positive number.
    if (!len || *len == 0) {
        return Error::invalid("len 必须是大于 0 的整数");
    }
    if (static_cast<std::uint64_t>(*len) > max_range_read) {
        return error(ErrorCode::etoolarge, "单次读取超过 4MB 上限");
    }
    auto st = TRY(regular_target(resolved));
    auto size = static_cast<std::int64_t>(st.size);
    // Reading at or past the end succeeds with no data, so an app can read piece by piece until
    // len is 0. An empty file takes this way at any offset.
    if (offset >= size) {
        return Json { { "offset", offset }, { "len", 0 }, { "size", size }, { "encoding", "base64" }, { "data", "" } };
    }
    auto file = resolved.dir.open_file(resolved.rel, os::FileOpen::read);
    if (!file) {
        return Error::io(sandbox_error_text(file.error()));
    }
    // Taking the smaller of len and what remains avoids adding offset and len, which could
    // overflow. For a size of 10, an offset of 8 and a len of 5 it reads min(5, 2) = 2 bytes.
    auto bytes = read_at(*file, static_cast<std::uint64_t>(offset),
        static_cast<std::uint64_t>(std::min<std::int64_t>(*len, size - offset)));
    if (!bytes) {
        return Error::io("读取失败: " + sandbox_error_text(bytes.error()));
    }
    // The data is base64 whatever the file holds, because a range may start or end inside a UTF-8
    // sequence. len is what was read, which is less than planned if the file shrank after the
    // metadata step.
    return Json {
        { "offset", offset },
        { "len", static_cast<std::int64_t>(bytes->size()) },
        { "size", size },
        { "encoding", "base64" },
        { "data", base64_encode(*bytes) },
    };
}

// Takes the data out of `args` (no copy of a text of tens of megabytes).
Result<Json> write_in(ResolvedGrant& resolved, Json& args)
{
    TRY(require_rel(resolved.rel));
    // Checked before the data is decoded, so a refused write costs no decoding and creates no
    // folders.
    TRY(require_writable(resolved.grant));
    auto encoding = TRY(read_encoding(args));
    auto data = args.find("data");
    if (data == args.end() || !data->is_string()) {
        return Error::invalid("缺少 data");
    }
    auto& text = data->get_ref<std::string&>();
    std::string bytes;
    if (encoding == Encoding::base64) {
        auto decoded = base64_decode(trim_white_space(text));
        if (!decoded) {
            return Error::invalid("base64 解码失败: " + decoded.error().message);
        }
        bytes = std::move(*decoded);
        // Frees the encoded text before the disk work, so that it and the decoded bytes are not
        // both held during the write.
        text = std::string();
    } else {
        bytes = std::move(text);
    }
    // The limit applies to the decoded bytes, not to the longer base64 text.
    if (bytes.size() > max_write_size) {
        return error(ErrorCode::etoolarge, "写入超过 32MB 上限");
    }
    // For "a/b/c.txt" this creates "a/b"; a name without a slash lies directly in the granted
    // directory and needs nothing.
    if (auto slash = resolved.rel.rfind('/'); slash != std::string::npos && slash > 0) {
        // A failure here shows in the write just below.
        (void)resolved.dir.make_dirs(resolved.rel.substr(0, slash));
    }
    // Written beside the target and renamed over it, so a failed write keeps the old file.
    auto written = resolved.dir.replace_file(resolved.rel, bytes);
    if (!written) {
        return Error::io("写入失败: " + sandbox_error_text(written.error()));
    }
    return Json { { "size", static_cast<std::int64_t>(bytes.size()) } };
}

Result<Json> mkdir_in(ResolvedGrant& resolved, Json const&)
{
    TRY(require_rel(resolved.rel));
    TRY(require_writable(resolved.grant));
    if (auto made = resolved.dir.make_dirs(resolved.rel); !made) {
        return Error::io("创建目录失败: " + sandbox_error_text(made.error()));
    }
    return Json { { "ok", true } };
}

Result<Json> remove_in(ResolvedGrant& resolved, Json const& args)
{
    TRY(require_rel(resolved.rel));
    TRY(require_writable(resolved.grant));
    bool recursive = false;
    // Anything but a boolean is ignored and leaves the removal non-recursive.
    if (auto it = args.find("recursive"); it != args.end() && it->is_boolean()) {
        recursive = it->get<bool>();
    }
    // Described, not followed: a link is removed as a link.
    auto st = resolved.dir.lstat(resolved.rel);
    if (!st) {
        if (st.error() == ENOENT) {
            return error(ErrorCode::enoent, "目标不存在");
        }
        return Error::io(sandbox_error_text(st.error()));
    }
    if (!st->is_directory()) {
        if (auto removed = resolved.dir.unlink_file(resolved.rel); !removed) {
            return Error::io("删除文件失败: " + sandbox_error_text(removed.error()));
        }
        return Json { { "ok", true } };
    }
    // recursive matters only for a real directory; files and links were handled above without it.
    auto removed = recursive ? resolved.dir.remove_tree(resolved.rel) : resolved.dir.remove_dir(resolved.rel);
    if (!removed) {
        return Error::io("删除目录失败: " + sandbox_error_text(removed.error()));
    }
    return Json { { "ok", true } };
}

using DiskHalf = Result<Json> (*)(ResolvedGrant&, Json&);

// Adapts a half that only reads its arguments to the DiskHalf signature, since a function taking
// Json const& does not convert to that pointer type. The half is a template argument, so each use
// is a plain function that fits in the table.
template<Result<Json> (*half)(ResolvedGrant&, Json const&)> Result<Json> reading_args(ResolvedGrant& r, Json& args)
{
    return half(r, args);
}

// This table decides which names are disk calls, for running in place and for handing off alike.
// write_in stands without the adapter because it moves the data out of its arguments.
constexpr std::pair<std::string_view, DiskHalf> disk_halves[] = {
    { "fs.list", reading_args<list_in> },
    { "fs.stat", reading_args<stat_in> },
    { "fs.read", reading_args<read_in> },
    { "fs.readRange", reading_args<read_range_in> },
    { "fs.write", write_in },
    { "fs.mkdir", reading_args<mkdir_in> },
    { "fs.remove", reading_args<remove_in> },
};

DiskHalf disk_half(std::string_view name)
{
    for (auto const& [half_name, half] : disk_halves) {
        if (half_name == name) {
            return half;
        }
    }
    return nullptr;
}

// The grant lookup, then the disk half, in one go.
Result<Json> run_in_place(FileContext& ctx, std::string_view name, Json args)
{
    // args is taken by value because write_in empties it; the caller's JSON stays whole. The name
    // must be in disk_halves, as the pointer found for it is called without a test.
    auto resolved = TRY(resolve(ctx, args));
    return disk_half(name)(resolved, args);
}

}

Result<Json> fs_list(FileContext& ctx, Json const& args)
{
    return run_in_place(ctx, "fs.list", args);
}

Result<Json> fs_stat(FileContext& ctx, Json const& args)
{
    return run_in_place(ctx, "fs.stat", args);
}

Result<Json> fs_read(FileContext& ctx, Json const& args)
{
    return run_in_place(ctx, "fs.read", args);
}

Result<Json> fs_read_range(FileContext& ctx, Json const& args)
{
    return run_in_place(ctx, "fs.readRange", args);
}

Result<Json> fs_write(FileContext& ctx, Json const& args)
{
    return run_in_place(ctx, "fs.write", args);
}

Result<Json> fs_mkdir(FileContext& ctx, Json const& args)
{
    return run_in_place(ctx, "fs.mkdir", args);
}

Result<Json> fs_remove(FileContext& ctx, Json const& args)
{
    return run_in_place(ctx, "fs.remove", args);
}

bool is_disk_file_call(std::string_view name)
{
    return disk_half(name) != nullptr;
}

FileWork prepare_file_work(FileContext& ctx, std::string_view name, Json args, GrantCheck still_granted)
{
    // Failures found here are not returned at once but wrapped in a callable that yields them, so
    // the caller handles every outcome in the same way.
    DiskHalf const half = disk_half(name);
    if (!half) {
        return [failure = error(ErrorCode::eunsupported, "未知能力: " + std::string(name))]() -> Result<Json> {
            return failure;
        };
    }
    if (!args.is_object()) {
        args = Json::object();
    }
    // The store is used now, on the calling thread. The callable below owns its directory handle
    // and arguments and keeps no reference to ctx, so it may outlive it.
    auto resolved = resolve(ctx, args);
    if (!resolved) {
        return [failure = std::move(resolved.error())]() -> Result<Json> { return failure; };
    }
    return [half, resolved = std::move(*resolved), args = std::move(args),
               still_granted = std::move(still_granted)]() mutable -> Result<Json> {
        // The grant may have been withdrawn between the lookup and this run, so it is checked
        // again just before the disk is touched. An empty still_granted skips the check.
        if (still_granted && !still_granted(resolved.grant.grant_id)) {
            return ungranted_directory(resolved.grant.grant_id);
        }
        auto result = half(resolved, args);
        // The arguments (a write's data) go here, not with the job wherever that ends.
        args = Json();
        return result;
    };
}

namespace {

// These are the names that get registered. A new disk call needs an entry here and in disk_halves:
// without this one it is never added, without the other it answers as unsupported.
constexpr std::array<std::string_view, 9> names {
    "sys.info",
    "fs.dirs",
    "fs.list",
    "fs.read",
    "fs.write",
    "fs.mkdir",
    "fs.remove",
    "fs.stat",
    "fs.readRange",
};

}

std::span<std::string_view const> file_capability_names()
{
    return names;
}

Result<Json> run_file_capability(
    FileContext& ctx, std::string_view name, Json const& args, std::span<CapabilitySince const> caps)
{
    if (name == "sys.info") {
        return sys_info(ctx, caps);
    }
    if (name == "fs.dirs") {
        return fs_dirs(ctx);
    }
    if (disk_half(name)) {
        // Arguments that are not an object become an empty one, so the lookups by key find nothing
        // and the usual defaults or errors apply.
        return run_in_place(ctx, name, args.is_object() ? args : Json::object());
    }
    return error(ErrorCode::eunsupported, "未知能力: " + std::string(name));
}

void register_file_capabilities(AddCapability const& add, std::function<FileContext(CapabilityCall const&)> context_for,
    std::function<std::vector<CapabilitySince>()> caps, HandFileWork hand_off)
{
    for (auto name : file_capability_names()) {
        // Without a hand-off function the disk calls fall through to the in-place handler below.
        // sys.info and fs.dirs take that one in either case, as they have no disk half.
        if (hand_off && is_disk_file_call(name)) {
            // The handler keeps name as a view; it points into the constant table of names, so it
            // stays valid after registration. The inner lambda refers to ctx and name of this
            // call, so hand_off must run it before returning and must not store it; only the
            // FileWork it produces may be kept.
            add(std::string(name), [name, context_for, hand_off](CapabilityCall& call) -> CapabilityOutcome {
                auto ctx = context_for(call);
                return hand_off(name, call, [&](Json args, GrantCheck still_granted) {
                    return prepare_file_work(ctx, name, std::move(args), std::move(still_granted));
                });
            });
            continue;
        }
        add(std::string(name), [name, context_for, caps](CapabilityCall const& call) -> CapabilityOutcome {
            auto ctx = context_for(call);
            // The capability table is fetched on each call, not at registration, so sys.info also
            // reports capabilities added later.
            auto table = caps();
            return outcome_of(run_file_capability(ctx, name, call.args, table));
        });
    }
}

}
