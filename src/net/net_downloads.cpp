// net.download and its companions (cancel, pause, status, list): the call's rules and its record
// on the main thread, the transfer on a worker, progress and the end posted back.

#include "capability/grant_resolver.h"
#include "net/file_type.h"
#include "net/net_args.h"
#include "net/net_capabilities_impl.h"
#include "net/url_check.h"
#include "util/ids.h"
#include "util/json_args.h"

#include <algorithm>
#include <limits>

namespace nimbrel {

namespace {

// Each download has two sides under one id: a store record that outlasts the process, and an
// `active` entry that lives while the transfer runs. download checks the call, writes the record,
// adds the entry and only then starts the worker, because the posted callbacks look the entry up
// and do nothing without it. download_finished removes the entry, settles the record and sends the
// late answer. Cancel and pause only set the entry's flag, so their outcome arrives by that same
// path. Status and list read both sides, and the entry wins over the record.
constexpr std::size_t max_app_downloads = 2;
constexpr std::size_t max_shell_downloads = 8;
constexpr std::int64_t progress_spacing_ms = 200;
constexpr std::int64_t kept_prefix_spacing_ms = 1000;

// All three keys are present for any error; `data` is null when the error carries none.
Json error_json(Error const& error)
{
    return { { "code", error_code_text(error.code) }, { "message", error.message },
        { "data", error.data.value_or(nullptr) } };
}

}

// Refusals up to a failed insert are answered at once and leave no entry behind. After that the
// call's answer comes from download_finished.
CapabilityOutcome NetCapabilities::Impl::download(CapabilityCall const& call)
{
    auto args = parse_download_args(call.args);
    if (!args) {
        return args.error();
    }
    // Grant and busy rules run before the address check, so a call with both mistakes hears about
    // the grant first.
    auto grant = download_grant(call.app_id, *args);
    if (!grant) {
        return grant.error();
    }
    auto policy = build_net_policy(*ctx.store, call.app_id);
    if (!policy) {
        return policy.error();
    }
    // Resolve::no keeps name lookup out of this check, which runs on the main thread. The worker
    // gets the policy with its job and the resolver with its environment.
    auto checked = check_url(*policy, args->url, Resolve::no, *ctx.resolver);
    if (!checked) {
        return checked.error();
    }
    std::string host(checked->hostname());
    // The record stores this cut form and resume_point compares against it. Changing the length
    // would stop earlier records with longer paths from matching.
    std::string path = cut_text(checked->pathname(), 120);

    auto download_id = new_identifier();
    // The partial file sits beside its target: `a/b.zip` with an id starting 0123456789abcdef
    // gives `a/b.zip.part-0123456789abcdef`.
    auto tmp_rel = args->rel + ".part-" + download_id.substr(0, 16);
    std::uint64_t resume_from = 0;
    std::optional<std::uint64_t> resume_total;
    int threads = args->threads;
    if (args->resume) {
        auto earlier = resume_point(call.app_id, *args, *grant, host, path);
        if (!earlier) {
            return earlier.error();
        }
        // No resume point is not an error: the download then starts from zero under the new
        // partial name.
        if (*earlier) {
            tmp_rel = (*earlier)->tmp_rel;
            resume_from = (*earlier)->from;
            resume_total = (*earlier)->total;
            // A taken-over file is continued from one offset, so the requested thread count gives
            // way to a single connection.
            threads = 1;
        }
    }

    DownloadRecord record;
    record.download_id = download_id;
    record.app_id = call.app_id;
    record.grant_id = args->dir;
    record.rel_path = args->rel;
    record.tmp_rel = tmp_rel;
    record.url_host = host;
    record.url_path = path;
    record.status = "running";
    record.resume_from = static_cast<std::int64_t>(resume_from);
    if (resume_total) {
        record.total_size = static_cast<std::int64_t>(*resume_total);
    }
    record.created_at = ctx.now_ms();
    // The record must exist before the worker starts, because the later steps only read and update
    // it and none of them inserts one.
    if (auto inserted = ctx.store->insert_download(record); !inserted) {
        return inserted.error();
    }
    audit("dl.start", call.app_id,
        { { "download_id", download_id.substr(0, 8) }, { "host", host }, { "path", path }, { "grant_id", args->dir },
            { "rel", cut_text(args->rel, 120) },
            { "declared_size", args->max_bytes ? Json(*args->max_bytes) : Json(nullptr) },
            { "resume_from", resume_from }, { "threads", threads } });

    // The entry and the job share this flag; that is how a store on the main thread reaches the
    // running transfer.
    auto control = std::make_shared<ControlFlag>(control_running);
    Active entry;
    entry.app_id = call.app_id;
    entry.label = call.window_label;
    entry.request_id = call.request_id;
    entry.grant_id = args->dir;
    entry.rel = args->rel;
    entry.host = host;
    entry.path = path;
    entry.control = control;
    entry.registered_ms = ctx.monotonic_ms();
    // Stored as a copy, since `entry` is still needed for the event below.
    active[download_id] = entry;
    // Sent before the worker exists, so "start" comes ahead of any progress event. A total of 0
    // means the size is not known yet.
    send_event(entry,
        { { "id", download_id }, { "phase", "start" }, { "received", resume_from },
            { "total", resume_total.value_or(0) }, { "speed_bps", 0 } });

    // The job carries its own snapshot of policy, grant and approved kinds. Later changes in the
    // store do not reach it, so a withdrawn grant has to stop it through the control flag.
    DownloadJob job;
    job.app_id = call.app_id;
    job.window_label = call.window_label;
    job.download_id = download_id;
    job.url = args->url;
    job.policy = std::move(*policy);
    job.headers = std::move(args->headers);
    job.grant = *grant;
    job.rel = args->rel;
    job.tmp_rel = tmp_rel;
    job.overwrite_replace = args->replace;
    job.max_bytes = args->max_bytes;
    job.time_limit = args->time_limit;
    job.expected_size = args->expected_size;
    job.expected_sha256 = args->expected_sha256;
    job.expected_mime = args->expected_mime;
    // A failed read does not stop the download; it goes ahead with an empty list of approved
    // kinds.
    if (auto types = ctx.store->list_types(call.app_id)) {
        for (auto const& type : *types) {
            job.approved_kinds.push_back(type.kind);
        }
    }
    // Only the fact of resuming and the known total are handed over here; the offset itself is not
    // set on the job.
    job.resume = resume_from > 0;
    job.resume_total = resume_total;
    job.threads = threads;
    job.data_root = ctx.data_root;
    job.control = control;
    start_transfer(std::move(job));
    return AnswersLater {};
}

// Must run before the new entry is added, as it compares against the downloads already in
// `active`. A paused or cancelled one still counts until its worker has reported the end, so an
// immediate retry can get EBUSY.
Result<DirGrant> NetCapabilities::Impl::download_grant(std::string_view app_id, DownloadArgs const& args)
{
    auto grant = TRY(ctx.store->get_grant(args.dir));
    if (!grant) {
        return Error { ErrorCode::eperm, "未授权目录", {}, {} };
    }
    if (grant->app_id != app_id) {
        return Error { ErrorCode::eperm, "目录授权不属于该应用", {}, {} };
    }
    if (grant->mode != "rw") {
        return Error { ErrorCode::erofs, "目标目录是只读授权", {}, {} };
    }
    // One pass looks for the same target and counts the app's downloads together.
    std::size_t of_app = 0;
    for (auto const& [id, entry] : active) {
        // A target is the same only if app, grant and relative path all match; another grant with
        // the same path does not collide here.
        if (entry.app_id == app_id && entry.grant_id == args.dir && entry.rel == args.rel) {
            return Error { ErrorCode::ebusy, "同一目标已有进行中的下载", {}, {} };
        }
        of_app += entry.app_id == app_id ? 1 : 0;
    }
    // With two entries of this app already active, of_app is 2 and the third call is refused.
    if (of_app >= max_app_downloads) {
        return Error { ErrorCode::ebusy, "每个应用最多 2 个并发下载", {}, {} };
    }
    // Counts the entries of all apps, so an app with none running is still refused while eight are
    // active.
    if (active.size() >= max_shell_downloads) {
        return Error { ErrorCode::ebusy, "全局最多 8 个并发下载", {}, {} };
    }
    return std::move(*grant);
}

// An empty result means "start over" and covers each mismatch or missing file; only a failed
// lookup of the earlier record is returned as an error.
Result<std::optional<NetCapabilities::Impl::ResumePoint>> NetCapabilities::Impl::resume_point(std::string_view app_id,
    DownloadArgs const& args, DirGrant const& grant, std::string_view host, std::string_view path)
{
    auto earlier = TRY(ctx.store->find_resumable(app_id, args.dir, args.rel));
    // The earlier bytes are reused only if they came from the same host and path; otherwise the
    // file could mix two sources.
    if (!earlier || earlier->url_host != host || earlier->url_path != path || !earlier->tmp_rel) {
        return std::nullopt;
    }
    // resolve_grant searches a list, so it is given one holding just the grant that was already
    // checked.
    DirGrant const grants[] { grant };
    auto resolved = resolve_grant(grants, ctx.data_root, args.dir, std::string_view(*earlier->tmp_rel));
    if (!resolved) {
        return std::nullopt;
    }
    // lstat does not follow a symbolic link, so a link in the partial file's place is not a
    // regular file and is not taken over. An empty file has nothing to resume.
    auto st = resolved->dir.lstat(resolved->rel);
    if (!st || !st->is_regular() || st->size == 0) {
        return std::nullopt;
    }
    ResumePoint point { *earlier->tmp_rel, st->size, std::nullopt };
    if (earlier->total_size) {
        point.total = static_cast<std::uint64_t>(*earlier->total_size);
    }
    return point;
}

void NetCapabilities::Impl::start_transfer(DownloadJob job)
{
    // The worker reads this copy, because the object that owns `ctx` may be gone before the
    // transfer ends.
    auto context = ctx;
    // Locked only inside posted tasks, so a worker thread never holds the object alive or destroys
    // it.
    std::weak_ptr<Impl> weak = weak_from_this();
    start_worker([weak, context, job = std::move(job)] {
        TransferEnvironment env;
        env.resolver = context.resolver;
        env.before_connect = context.before_connect;
        // The reference capture is good only while run_transfer runs in this frame. The posted
        // task outlives the call, so it takes its own copy of the id and the numbers.
        env.progress = [&](std::uint64_t received, std::uint64_t total) {
            context.post([weak, id = job.download_id, received, total] {
                if (auto self = weak.lock()) {
                    self->download_progress(id, received, total);
                }
            });
        };
        env.kept_prefix = [&](std::uint64_t kept) {
            context.post([weak, id = job.download_id, kept] {
                if (auto self = weak.lock()) {
                    self->download_kept(id, kept);
                }
            });
        };
        auto result = run_transfer(job, env);
        // Posted whatever the result, since this is what frees the entry and answers the call. A
        // progress task that ran after it would find no entry and do nothing.
        context.post([weak, id = job.download_id, result = std::move(result)] {
            if (auto self = weak.lock()) {
                self->download_finished(id, result);
            }
        });
    });
}

void NetCapabilities::Impl::send_event(Active const& entry, Json payload)
{
    if (ctx.download_event) {
        ctx.download_event(entry.app_id, entry.label, payload);
    }
}

void NetCapabilities::Impl::download_progress(std::string const& id, std::uint64_t received, std::uint64_t total)
{
    auto found = active.find(id);
    if (found == active.end()) {
        return;
    }
    auto& entry = found->second;
    auto now = ctx.monotonic_ms();
    entry.received = received;
    // At least 1 ms, so a report within the same millisecond as the registration does not divide
    // by zero.
    auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(1, now - entry.registered_ms));
    // The average since registration, not the momentary rate: 5,000,000 bytes after 2000 ms give
    // 2,500,000 per second. A count whose product with 1000 would overflow reports the maximum
    // instead of wrapping round.
    entry.speed = received > std::numeric_limits<std::uint64_t>::max() / 1000
        ? std::numeric_limits<std::uint64_t>::max()
        : received * 1000 / elapsed;
    // The store is written only when a known total changes, not on each report. The comparison
    // needs the old value, so entry.total is updated after it.
    if (total != 0 && total != entry.total) {
        if (auto record = ctx.store->get_download(id); record && *record) {
            (*record)->total_size = static_cast<std::int64_t>(total);
            // Best effort: the final write sets the total again.
            (void)ctx.store->update_download(**record);
        }
    }
    entry.total = total;
    // The first report goes out at once, later ones at least 200 ms apart: after an event at 1000,
    // one at 1150 is held back and one at 1200 is sent. The entry is updated either way, so a
    // status call still sees the latest numbers.
    if (!entry.last_event_ms || now - *entry.last_event_ms >= progress_spacing_ms) {
        entry.last_event_ms = now;
        send_event(entry,
            { { "id", id }, { "phase", "progress" }, { "received", received }, { "total", total },
                { "speed_bps", entry.speed } });
    }
}

// The kept prefix of a preallocated file goes on record as the offset a crash may resume
// from; about once a second is enough, the rest is fetched again.
void NetCapabilities::Impl::download_kept(std::string const& id, std::uint64_t kept)
{
    auto found = active.find(id);
    if (found == active.end()) {
        return;
    }
    auto& entry = found->second;
    auto now = ctx.monotonic_ms();
    // The first report is written at once, since last_kept_ms is still empty.
    if (entry.last_kept_ms && now - *entry.last_kept_ms < kept_prefix_spacing_ms) {
        return;
    }
    // Set before the write, so a failed one also waits the full spacing instead of being tried
    // again on the next report.
    entry.last_kept_ms = now;
    if (auto record = ctx.store->get_download(id); record && *record) {
        (*record)->resume_from = static_cast<std::int64_t>(kept);
        // Best effort: a lost one costs only a second's worth of ranges fetched again.
        (void)ctx.store->update_download(**record);
    }
}

// Whether the record's partial file is still in its grant: a transfer that fails or is
// cancelled deletes it, one that fails before touching it leaves a taken-over one in place.
bool NetCapabilities::Impl::partial_exists(DownloadRecord const& record)
{
    if (!record.tmp_rel) {
        return false;
    }
    auto grant = ctx.store->get_grant(record.grant_id);
    // A grant that is gone or unreadable counts as no file, and the callers then drop the record's
    // tmp_rel.
    if (!grant || !*grant) {
        return false;
    }
    DirGrant const grants[] { **grant };
    auto resolved = resolve_grant(grants, ctx.data_root, record.grant_id, std::string_view(*record.tmp_rel));
    return resolved && resolved->dir.lstat(resolved->rel).has_value();
}

void NetCapabilities::Impl::download_finished(std::string const& id, Result<TransferResult> const& result)
{
    auto found = active.find(id);
    if (found == active.end()) {
        return;
    }
    // The entry is taken out before any callback runs, so a page that starts the same download
    // again on receiving its answer does not meet its own old entry and get EBUSY.
    Active entry = std::move(found->second);
    active.erase(found);
    auto record = ctx.store->get_download(id);
    std::optional<DownloadRecord> stored;
    // The record may be unreadable or gone. `stored` then stays empty and only the record updates
    // are skipped; audit, answer and event still go out.
    if (record && *record) {
        stored = std::move(**record);
    }
    auto now = ctx.now_ms();
    auto short_id = id.substr(0, 8);
    Json payload { { "id", id }, { "received", entry.received }, { "total", 0 }, { "speed_bps", 0 } };
    Result<Json> answer = Json::object();

    if (result) {
        auto const& done = *result;
        if (stored) {
            stored->status = "done";
            // The transfer reports the path it ended with, so record, audit and answer use that
            // one and not the path first asked for.
            stored->rel_path = done.rel;
            // Without a partial name, resume_point can no longer take this record over.
            stored->tmp_rel.reset();
            stored->kind = std::string(file_kind_name(done.kind));
            stored->mime = done.mime;
            stored->size = static_cast<std::int64_t>(done.size);
            stored->sha256 = done.sha256;
            stored->total_size = static_cast<std::int64_t>(done.size);
            stored->etag = done.etag;
            stored->last_modified = done.last_modified;
            stored->finished_at = now;
        }
        audit("dl.done", entry.app_id,
            { { "download_id", short_id }, { "host", entry.host }, { "path", entry.path },
                { "rel", cut_text(done.rel, 120) }, { "size", done.size }, { "kind", file_kind_name(done.kind) },
                { "mime", done.mime }, { "sha256", done.sha256.substr(0, 16) }, { "mime_mismatch", done.mime_mismatch },
                { "resumed", done.resumed }, { "threads", done.connections }, { "elapsed_ms", done.elapsed_ms } });
        answer = Json { { "download_id", id }, { "dir", entry.grant_id }, { "rel", done.rel }, { "size", done.size },
            { "total_size", done.size }, { "mime", done.mime }, { "kind", file_kind_name(done.kind) },
            { "sha256", done.sha256 }, { "etag", done.etag ? Json(*done.etag) : Json(nullptr) },
            { "last_modified", done.last_modified ? Json(*done.last_modified) : Json(nullptr) },
            { "resumed", done.resumed }, { "threads", done.connections }, { "elapsed_ms", done.elapsed_ms } };
        payload["phase"] = "done";
        payload["total"] = done.size;
    } else {
        auto const& error = result.error();
        // A pause arrives as an error too and is tested first, so that it cannot fall into the
        // cancel or failure branch.
        if (is_pause_error(error)) {
            // The last progress count is only a fallback. If it says 700 and the error carries
            // resume_from 512, then record, audit and event all say 512.
            std::uint64_t from = entry.received;
            if (error.data && error.data->contains("resume_from")
                && (*error.data)["resume_from"].is_number_unsigned()) {
                from = (*error.data)["resume_from"].get<std::uint64_t>();
            }
            if (stored) {
                stored->status = "paused";
                // tmp_rel is left as it is: together with the status "paused" it makes the
                // download resumable.
                stored->resume_from = static_cast<std::int64_t>(from);
                stored->finished_at = now;
            }
            audit("dl.pause", entry.app_id, { { "download_id", short_id }, { "resume_from", from } });
            payload["phase"] = "pause";
            payload["received"] = from;
        } else if (error.code == ErrorCode::ecanceled) {
            if (stored) {
                stored->status = "cancelled";
                stored->finished_at = now;
                // The name is kept only while a file stands behind it, so the record does not
                // point at a partial file that has been deleted.
                if (!partial_exists(*stored)) {
                    stored->tmp_rel.reset();
                }
            }
            audit("dl.cancel", entry.app_id,
                { { "download_id", short_id }, { "reason", "app" }, { "bytes", entry.received } });
            payload["phase"] = "cancel";
        } else {
            if (stored) {
                stored->status = "failed";
                stored->error = std::string(error_code_text(error.code)) + ": " + error.message;
                stored->finished_at = now;
                if (!partial_exists(*stored)) {
                    stored->tmp_rel.reset();
                }
            }
            // Errors need not carry a reason; the audit line then holds null.
            Json reason = error.data && error.data->is_object() && error.data->contains("reason")
                ? (*error.data)["reason"]
                : Json(nullptr);
            audit("dl.deny", entry.app_id,
                { { "download_id", short_id }, { "host", entry.host }, { "path", entry.path },
                    { "rel", cut_text(entry.rel, 120) }, { "code", error_code_text(error.code) },
                    { "reason", reason } });
            payload["phase"] = "error";
        }
        // Pause, cancel and failure all pass here: for the waiting call each is an error, and
        // `phase` tells the page which one it was.
        payload["error"] = error_json(error);
        answer = error;
    }
    if (stored) {
        if (auto saved = ctx.store->update_download(*stored); !saved) {
            // The record would keep saying "running" and read "interrupted" after the next start.
            // The answer stays what the transfer gave (the file is where it is); the shell's log
            // and the audit keep what the record lacks.
            audit("dl.record_failed", entry.app_id,
                { { "download_id", short_id }, { "status", stored->status }, { "message", saved.error().message } });
            report("下载记录保存失败（" + short_id + "，" + stored->status + "）: " + saved.error().message);
        }
    }
    // Comes after the record is saved, so a panel that reads the store again sees the final
    // status.
    if (ctx.panel_downloads_changed) {
        ctx.panel_downloads_changed();
    }
    // The call is answered before the closing event, so the page has its result by the time "done"
    // or "error" is sent.
    ctx.reply(entry.app_id, entry.label, entry.request_id, answer);
    send_event(entry, payload);
}

CapabilityOutcome NetCapabilities::Impl::set_control(
    CapabilityCall const& call, std::uint8_t value, std::string_view key)
{
    auto id = required_string(call.args, "download_id");
    if (!id) {
        return id.error();
    }
    auto found = active.find(*id);
    // An unknown id and another app's download give the same answer, ok true with the key false,
    // so a page cannot find out which foreign ids exist.
    bool hit = found != active.end() && found->second.app_id == call.app_id;
    if (hit) {
        // Only the request is passed on. The transfer may still finish first, and its real outcome
        // comes with the late answer.
        found->second.control->store(value);
    }
    return Json { { "ok", true }, { std::string(key), hit } };
}

CapabilityOutcome NetCapabilities::Impl::download_status(CapabilityCall const& call)
{
    auto id = required_string(call.args, "download_id");
    if (!id) {
        return id.error();
    }
    auto record = ctx.store->get_download(*id);
    if (!record) {
        return Error::io(record.error().message);
    }
    if (!*record) {
        return Error { ErrorCode::enoent, "下载不存在", {}, {} };
    }
    auto const& r = **record;
    // The owner is checked before anything from the record is put into the answer.
    if (r.app_id != call.app_id) {
        return Error { ErrorCode::eperm, "下载不属于该应用", {}, {} };
    }
    // Taken from the stored status, so a running download is not resumable. The partial name is
    // needed as well, since there is nothing to continue without it.
    bool resumable = (r.status == "paused" || r.status == "interrupted") && r.tmp_rel.has_value();
    Json status { { "download_id", r.download_id }, { "rel", r.rel_path }, { "host", r.url_host },
        { "kind", r.kind ? Json(*r.kind) : Json(nullptr) }, { "mime", r.mime ? Json(*r.mime) : Json(nullptr) },
        { "error", r.error ? Json(*r.error) : Json(nullptr) }, { "resume_from", r.resume_from },
        { "created_at", r.created_at }, { "resumable", resumable } };
    // While an entry exists, its numbers are newer than the record, which is not updated on each
    // progress report.
    if (auto found = active.find(*id); found != active.end()) {
        auto const& entry = found->second;
        status["state"] = "running";
        status["received"] = entry.received;
        // Before the first known total the record's value stands in, as after a resume. It is held
        // at 0 or above because a negative number cast to unsigned would turn into a huge one.
        status["total"] = entry.total ? entry.total
                                      : static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.total_size.value_or(0)));
        status["speed_bps"] = entry.speed;
    } else {
        status["state"] = r.status;
        // The size is set when a download is done; until then the resume offset stands in. One
        // paused at 512 reports 512, a finished one of 4096 bytes reports 4096.
        status["received"] = std::max<std::int64_t>(0, r.size.value_or(r.resume_from));
        status["total"] = r.total_size.value_or(0);
        status["speed_bps"] = 0;
    }
    return status;
}

CapabilityOutcome NetCapabilities::Impl::download_list(CapabilityCall const& call)
{
    Json list = Json::array();
    // Running downloads come first and straight from memory, whatever the store returns below.
    for (auto const& [id, entry] : active) {
        if (entry.app_id == call.app_id) {
            list.push_back(
                { { "download_id", id }, { "state", "running" }, { "rel", entry.rel }, { "received", entry.received },
                    { "total", entry.total }, { "speed_bps", entry.speed }, { "resumable", false } });
        }
    }
    // The limit of 20 applies before the filter below, so finished or failed records among them
    // shorten the list.
    auto records = ctx.store->list_downloads(call.app_id, 20);
    if (!records) {
        return Error::io(records.error().message);
    }
    for (auto const& r : *records) {
        // Skipping active ids keeps a download from being listed twice.
        if (active.contains(r.download_id) || (r.status != "paused" && r.status != "interrupted")) {
            continue;
        }
        // The status is already known to be paused or interrupted, so the partial name alone
        // decides `resumable`. A missing or negative total is given as 0.
        list.push_back({ { "download_id", r.download_id }, { "state", r.status }, { "rel", r.rel_path },
            { "received", std::max<std::int64_t>(0, r.resume_from) },
            { "total", r.total_size && *r.total_size >= 1 ? *r.total_size : 0 }, { "speed_bps", 0 },
            { "resumable", r.tmp_rel.has_value() } });
    }
    return Json { { "downloads", list } };
}

}
