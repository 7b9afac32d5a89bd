#include "net/transfer.h"

#include "capability/grant_resolver.h"
#include "net/file_digest.h"
#include "net/redirects.h"
#include "util/hash.h"
#include "util/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace nimbrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t block_size = 64 * 1024;
constexpr std::uint64_t disk_check_step = 64ull * 1024 * 1024;
constexpr std::uint64_t unknown_length_reserve = 64ull * 1024 * 1024;
constexpr auto monitor_interval = std::chrono::milliseconds(100);

Error eio(std::string message, std::string_view reason)
{
    return Error { ErrorCode::eio, std::move(message), Json { { "reason", reason } }, {} };
}

std::string sys_text(int error)
{
    return std::strerror(error);
}

Error cancel_error()
{
    return Error { ErrorCode::ecanceled, "下载已取消", Json { { "reason", "cancelled" } }, {} };
}

Error pause_error(std::uint64_t resume_from)
{
    return Error { ErrorCode::ecanceled, "下载已暂停", Json { { "paused", true }, { "resume_from", resume_from } },
        {} };
}

Error timeout_error()
{
    return eio("下载超时", "timeout");
}

Error too_large_for(FileKind kind)
{
    return Error { ErrorCode::etoolarge, "文件超过 " + std::string(file_kind_name(kind)) + " 的上限", {}, {} };
}

Error too_large()
{
    return Error { ErrorCode::etoolarge, "文件超过类型上限", {}, {} };
}

// The server closed the body before the length it declared: fewer bytes, not a broken network.
Error short_body()
{
    return eio("实际字节数与服务器声明的大小不符", "short");
}

// Stops an exchange on purpose (a pause, a range that has what it asked for); never an outcome.
Error const& quiet_stop()
{
    static Error const stop { ErrorCode::ecanceled, "\x01stop", {}, {} };
    return stop;
}

bool is_quiet_stop(Error const& error)
{
    return error.message == quiet_stop().message;
}

struct ContentRange {
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    std::uint64_t total { 0 };
};

bool parse_number(std::string_view text, std::uint64_t& value)
{
    if (text.empty()) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// "bytes START-END/TOTAL", all three decimal numbers.
std::optional<ContentRange> parse_content_range(std::optional<std::string_view> header)
{
    if (!header || !header->starts_with("bytes ")) {
        return std::nullopt;
    }
    auto text = header->substr(6);
    auto dash = text.find('-');
    auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    ContentRange range;
    if (!parse_number(text.substr(0, dash), range.start)
        || !parse_number(text.substr(dash + 1, slash - dash - 1), range.end)
        || !parse_number(text.substr(slash + 1), range.total) || range.end < range.start) {
        return std::nullopt;
    }
    return range;
}

std::optional<std::uint64_t> content_length(HttpHead const& head)
{
    std::uint64_t value = 0;
    auto header = head.headers.find("content-length");
    if (header && parse_number(trim_white_space(*header), value)) {
        return value;
    }
    return std::nullopt;
}

struct Verdict {
    RecognisedType type;
    std::uint64_t cap { 0 };
    std::string final_rel;
};

// One download in progress.
class Transfer {
public:
    Transfer(DownloadJob const& job, TransferEnvironment const& env)
        : m_job(job)
        , m_env(env)
        , m_start(Clock::now())
        , m_deadline(m_start + job.time_limit)
        , m_client([&] {
            HttpClientOptions options;
            options.timeout = job.time_limit;
            options.before_connect = env.before_connect;
            return HttpClient(std::move(options));
        }())
    {
    }

    Result<TransferResult> run()
    {
        auto result = prepare_and_choose();
        if (!result && !is_pause_error(result.error()) && m_parent) {
            (void)m_parent->unlink_file(m_tmp_leaf);
        }
        return result;
    }

private:
    std::uint8_t control() const { return m_job.control->load(std::memory_order_relaxed); }
    bool past_deadline() const { return Clock::now() >= m_deadline; }

    void report(std::uint64_t received, std::uint64_t total) const
    {
        if (m_env.progress) {
            m_env.progress(received, total);
        }
    }

    HttpRequest base_request(std::optional<std::string> range) const
    {
        HttpRequest request;
        request.headers = m_job.headers;
        if (range) {
            request.headers.emplace_back("range", std::move(*range));
        }
        request.deadline = m_deadline;
        return request;
    }

    HttpOutcome send(std::optional<std::string> range, HttpHandlers const& handlers, RedirectTrail* trail = nullptr)
    {
        return send_following(
            m_client, m_job.policy, *m_env.resolver, *m_first, base_request(std::move(range)), handlers, trail);
    }

    Result<TransferResult> prepare_and_choose()
    {
        m_first = TRY(check_url_with_addresses(m_job.policy, m_job.url, Resolve::yes, *m_env.resolver));
        TRY(check_authorization_target(m_job.policy, m_first->url, m_job.headers));

        DirGrant const grants[] { m_job.grant };
        auto resolved = TRY(resolve_grant(grants, m_job.data_root, m_job.grant.grant_id, std::string_view(m_job.rel)));
        if (resolved.grant.mode != "rw") {
            return Error { ErrorCode::erofs, "目标目录是只读授权", {}, {} };
        }
        auto rel = TRY(check_download_rel(m_job.rel));
        TRY(open_parent(resolved.dir, rel));
        if (!m_job.overwrite_replace && exists(m_rel_leaf)) {
            return Error { ErrorCode::eexist, "目标文件已存在", {}, {} };
        }
        m_space_dir = TRY(grant_base_directory(resolved.grant, m_job.data_root));

        if (m_job.resume) {
            return resume_path();
        }
        if (m_job.threads > 1) {
            return probe_path();
        }
        return plain_path();
    }

    // Opens (creating where missing) the directory that holds `rel`; no link is followed on the way.
    Result<void> open_parent(SandboxDir const& dir, std::string const& rel)
    {
        auto slash = rel.rfind('/');
        auto parent = dir.open_dir_creating(
            slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash));
        if (!parent) {
            return eio("创建目录失败：" + sys_text(parent.error()), "io");
        }
        m_parent = std::move(*parent);
        m_rel_leaf = leaf_of(rel);
        m_tmp_leaf = leaf_of(m_job.tmp_rel);
        return {};
    }

    bool exists(std::string const& leaf) const { return m_parent->lstat(leaf).has_value(); }

    static std::string leaf_of(std::string const& rel)
    {
        auto slash = rel.rfind('/');
        return slash == std::string::npos ? rel : rel.substr(slash + 1);
    }

    Result<Verdict> judge(std::string_view sample, HttpHead const& head) const
    {
        auto verdict = sniff(sample, head.headers.find("content-type").value_or(""));
        if (auto* refusal = std::get_if<TypeRefusal>(&verdict)) {
            return type_refusal_error(*refusal);
        }
        Verdict result;
        result.type = std::get<RecognisedType>(verdict);
        result.cap = TRY(check_kind(result.type.kind, m_job.approved_kinds, m_job.max_bytes));
        return result;
    }

    Result<os::File> create_temporary()
    {
        auto file = m_parent->open_file(m_tmp_leaf, os::FileOpen::create_truncate);
        if (!file) {
            return eio("创建临时文件失败：" + sys_text(file.error()), "io");
        }
        return std::move(*file);
    }

    // The single-connection copy: every block is checked, written, hashed and reported.
    struct StreamCopy {
        Transfer* transfer { nullptr };
        os::File const* file { nullptr };
        std::uint64_t count { 0 };
        std::uint64_t cap { 0 };
        std::optional<std::uint64_t> total;
        TrailingDigest* digest { nullptr };
        std::uint64_t next_disk_check { 0 };

        void begin(std::uint64_t start)
        {
            count = start;
            next_disk_check = start + disk_check_step;
        }

        std::optional<Error> checks() const
        {
            if (auto flag = transfer->control(); flag == control_cancel) {
                return cancel_error();
            } else if (flag == control_pause) {
                return pause_error(count);
            }
            if (transfer->past_deadline()) {
                return timeout_error();
            }
            return std::nullopt;
        }

        std::optional<Error> write_block(std::span<char const> data)
        {
            if (count + data.size() > cap) {
                return too_large();
            }
            if (auto written = os::write_all(*file, data); !written) {
                return eio("写临时文件失败：" + sys_text(written.error()), "io");
            }
            count += data.size();
            digest->written(count);
            if (count >= next_disk_check) {
                next_disk_check += disk_check_step;
                auto still = total ? (*total > count ? *total - count : 0) : unknown_length_reserve;
                if (auto space = check_disk_space(transfer->m_space_dir, still); !space) {
                    return space.error();
                }
            }
            transfer->report(count, total.value_or(0));
            return std::nullopt;
        }

        std::optional<Error> block(std::span<char const> data)
        {
            if (auto stop = checks()) {
                return stop;
            }
            return write_block(data);
        }
    };

    // Receives one response of the plain path (or a probe answered with 200).
    struct PlainReceiver {
        Transfer* transfer { nullptr };
        HttpHead head;
        std::string sample;
        std::optional<Verdict> verdict;
        os::File file;
        std::optional<TrailingDigest> digest;
        StreamCopy copy;
        std::optional<Error> error;

        std::optional<Error> on_head(HttpHead const& response)
        {
            head = response;
            if (head.status != 200) {
                return http_status_error_for_download(head.status);
            }
            if (auto encoding = head.headers.find("content-encoding");
                encoding && lower_ascii(trim_white_space(*encoding)) != "identity") {
                return eio("不支持压缩传输（Content-Encoding）", "encoding");
            }
            if (auto length = content_length(head); length && *length > max_declared_length) {
                return too_large();
            }
            return std::nullopt;
        }

        std::optional<Error> commit()
        {
            auto judged = transfer->judge(sample, head);
            if (!judged) {
                return judged.error();
            }
            verdict = std::move(*judged);
            auto length = content_length(head);
            if (length && *length > verdict->cap) {
                return too_large_for(verdict->type.kind);
            }
            auto name = final_rel(transfer->m_job.rel, verdict->type);
            if (!name) {
                return name.error();
            }
            verdict->final_rel = std::move(*name);
            auto need = length ? std::min(verdict->cap, *length) : std::min(verdict->cap, unknown_length_reserve);
            if (auto space = check_disk_space(transfer->m_space_dir, need); !space) {
                return space.error();
            }
            auto created = transfer->create_temporary();
            if (!created) {
                return created.error();
            }
            file = std::move(*created);
            copy.transfer = transfer;
            copy.file = &file;
            copy.cap = verdict->cap;
            copy.total = length;
            digest.emplace(file, Sha256(), 0);
            copy.digest = &*digest;
            copy.begin(0);
            if (sample.size() > copy.cap) {
                return too_large();
            }
            return copy.write_block(sample);
        }

        std::optional<Error> on_body(std::span<char const> data)
        {
            if (!verdict) {
                auto take = std::min(data.size(), sniff_sample_size - sample.size());
                sample.append(data.data(), take);
                data = data.subspan(take);
                if (sample.size() < sniff_sample_size) {
                    return std::nullopt;
                }
                if (auto failure = commit()) {
                    return failure;
                }
                if (data.empty()) {
                    return std::nullopt;
                }
            }
            return copy.block(data);
        }

        std::optional<Error> on_tick() const
        {
            if (auto flag = transfer->control(); flag == control_cancel) {
                return cancel_error();
            } else if (flag == control_pause) {
                return pause_error(verdict ? copy.count : 0);
            }
            if (transfer->past_deadline()) {
                return timeout_error();
            }
            return std::nullopt;
        }

        HttpHandlers handlers()
        {
            HttpHandlers result;
            result.on_head = [this](HttpHead const& response) { return on_head(response); };
            result.on_body = [this](std::span<char const> data) { return on_body(data); };
            result.on_tick = [this] { return on_tick(); };
            return result;
        }

        // The end of the exchange: the sample of a short body is judged now.
        Result<void> finish(HttpOutcome const& outcome)
        {
            if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
                if (!failure->during_body) {
                    return map_http_error(*failure);
                }
                if (failure->kind == HttpFailure::Kind::timeout) {
                    return timeout_error();
                }
                if (failure->cut_short) {
                    return short_body();
                }
                return eio((verdict ? "读取失败：" : "读取响应失败：") + failure->description, "network");
            }
            if (auto* stopped = std::get_if<Error>(&outcome)) {
                return *stopped;
            }
            if (!verdict) {
                if (sample.empty()) {
                    return Error { ErrorCode::ebadtype, "响应为空", Json { { "reason", "empty" } }, {} };
                }
                if (auto failure = commit()) {
                    return *failure;
                }
            }
            return {};
        }
    };

    static Error http_status_error_for_download(int status) { return eio("HTTP " + std::to_string(status), "status"); }

    Result<TransferResult> plain_path()
    {
        PlainReceiver receiver;
        receiver.transfer = this;
        auto outcome = send(std::nullopt, receiver.handlers());
        return finish_plain(receiver, outcome);
    }

    Result<TransferResult> finish_plain(PlainReceiver& receiver, HttpOutcome const& outcome)
    {
        TRY(receiver.finish(outcome));
        auto sha256 = receiver.digest->finish();
        if (!sha256) {
            return eio("临时文件不完整", "short");
        }
        return finalise(receiver.verdict->type, receiver.verdict->final_rel, receiver.copy.count,
            content_length(receiver.head), std::move(*sha256), receiver.head, false, 1);
    }

    Result<TransferResult> resume_path()
    {
        auto opened = m_parent->open_file(m_tmp_leaf, os::FileOpen::read_write);
        if (!opened) {
            if (opened.error() == ENOENT) {
                return plain_path();
            }
            return eio("打开临时文件失败：" + sys_text(opened.error()), "io");
        }
        os::File file = std::move(*opened);
        auto info = os::file_info(file);
        if (!info) {
            return eio("打开临时文件失败：" + sys_text(info.error()), "io");
        }
        if (info->size == 0) {
            file = os::File();
            (void)m_parent->unlink_file(m_tmp_leaf);
            return plain_path();
        }
        auto offset = info->size;
        std::string sample(static_cast<std::size_t>(std::min<std::uint64_t>(offset, sniff_sample_size)), '\0');
        auto got = os::pread_all(file, sample, 0);
        if (!got) {
            return eio("读取临时文件失败：" + sys_text(got.error()), "io");
        }
        sample.resize(*got);

        HttpHead head;
        std::optional<Verdict> verdict;
        std::optional<ContentRange> range;
        std::optional<TrailingDigest> digest;
        StreamCopy copy;
        copy.transfer = this;
        copy.file = &file;
        copy.begin(offset);

        HttpHandlers handlers;
        handlers.on_head = [&](HttpHead const& response) -> std::optional<Error> {
            head = response;
            if (head.status == 200) {
                return Error { ErrorCode::eio, "服务器不支持断点续传（忽略了 Range），请重新下载",
                    Json { { "reason", "no_range" }, { "restart", true } }, {} };
            }
            if (head.status != 206) {
                return http_status_error_for_download(head.status);
            }
            range = parse_content_range(head.headers.find("content-range"));
            if (!range) {
                return eio("Content-Range 非法", "protocol");
            }
            if (range->start != offset) {
                return eio("Content-Range 起点不符", "protocol");
            }
            if (m_job.resume_total && *m_job.resume_total != range->total) {
                return Error { ErrorCode::ebadhash, "文件在续传期间发生变化（总大小不同），请重新下载",
                    Json { { "reason", "size_changed" }, { "restart", true } }, {} };
            }
            if (auto encoding = head.headers.find("content-encoding");
                encoding && lower_ascii(trim_white_space(*encoding)) != "identity") {
                return eio("不支持压缩传输（Content-Encoding）", "encoding");
            }
            auto judged = judge(sample, head);
            if (!judged) {
                return judged.error();
            }
            if (range->total > judged->cap) {
                return too_large_for(judged->type.kind);
            }
            auto name = final_rel(m_job.rel, judged->type);
            if (!name) {
                return name.error();
            }
            judged->final_rel = std::move(*name);
            verdict = std::move(*judged);
            if (auto space = check_disk_space(m_space_dir, range->total > offset ? range->total - offset : 0); !space) {
                return space.error();
            }
            Sha256 prefix;
            if (!hash_file_span(file, 0, offset, prefix)) {
                return eio("临时文件不完整", "short");
            }
            digest.emplace(file, std::move(prefix), offset);
            copy.digest = &*digest;
            if (auto moved = os::seek(file, offset); !moved) {
                return eio("定位临时文件失败：" + sys_text(moved.error()), "io");
            }
            copy.cap = verdict->cap;
            copy.total = range->total;
            return std::nullopt;
        };
        handlers.on_body = [&](std::span<char const> data) { return copy.block(data); };
        handlers.on_tick = [&]() -> std::optional<Error> {
            if (control() != control_running || past_deadline()) {
                return copy.checks();
            }
            return std::nullopt;
        };
        auto outcome = send("bytes=" + std::to_string(offset) + "-", handlers);
        if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
            if (!failure->during_body) {
                return map_http_error(*failure);
            }
            if (failure->kind == HttpFailure::Kind::timeout) {
                return timeout_error();
            }
            if (failure->cut_short) {
                return short_body();
            }
            return eio("读取失败：" + failure->description, "network");
        }
        if (auto* stopped = std::get_if<Error>(&outcome)) {
            return *stopped;
        }
        if (!verdict) {
            return eio("Content-Range 非法", "protocol");
        }
        auto sha256 = digest->finish();
        if (!sha256) {
            return eio("临时文件不完整", "short");
        }
        return finalise(verdict->type, verdict->final_rel, copy.count, range->total, std::move(*sha256), head, true, 1);
    }

    Result<TransferResult> probe_path()
    {
        // The probe's own receiver, ready to take the whole file when the server ignores the range.
        PlainReceiver plain;
        plain.transfer = this;
        bool whole = false;
        HttpHead head;
        std::string sample;
        std::optional<ContentRange> range;
        HttpHandlers handlers;
        handlers.on_head = [&](HttpHead const& response) -> std::optional<Error> {
            head = response;
            if (head.status == 200) {
                whole = true;
                return plain.on_head(response);
            }
            if (head.status == 206) {
                range = parse_content_range(head.headers.find("content-range"));
                if (!range) {
                    return eio("Content-Range 非法", "protocol");
                }
            }
            return std::nullopt;
        };
        handlers.on_body = [&](std::span<char const> data) -> std::optional<Error> {
            if (whole) {
                return plain.on_body(data);
            }
            if (!range) {
                return quiet_stop();
            }
            sample.append(data.data(), std::min(data.size(), sniff_sample_size - sample.size()));
            return sample.size() >= sniff_sample_size ? std::optional<Error>(quiet_stop()) : std::nullopt;
        };
        handlers.on_tick = [&]() -> std::optional<Error> {
            if (whole) {
                return plain.on_tick();
            }
            return std::nullopt;
        };
        RedirectTrail trail;
        auto outcome = send("bytes=0-" + std::to_string(sniff_sample_size - 1), handlers, &trail);
        if (whole) {
            return finish_plain(plain, outcome);
        }
        if (auto* stopped = std::get_if<Error>(&outcome); stopped && !is_quiet_stop(*stopped)) {
            return *stopped;
        }
        if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
            if (!failure->during_body) {
                return map_http_error(*failure);
            }
            return eio("读取响应失败：" + failure->description, "network");
        }
        if (!range) {
            // Neither 200 nor 206.
            return plain_path();
        }
        auto verdict = TRY(judge(sample, head));
        if (range->total > verdict.cap) {
            return too_large_for(verdict.type.kind);
        }
        if (range->total < multi_connection_threshold) {
            return plain_path();
        }
        verdict.final_rel = TRY(final_rel(m_job.rel, verdict.type));
        return multi_path(verdict, range->total, trail, head);
    }

    struct RangeState {
        std::uint64_t start { 0 };
        std::uint64_t end { 0 }; // exclusive
        std::uint64_t position { 0 };
        std::atomic<bool> complete { false };
    };

    Result<TransferResult> multi_path(
        Verdict const& verdict, std::uint64_t total, RedirectTrail const& trail, HttpHead const& probe_head)
    {
        TRY(check_disk_space(m_space_dir, total));
        auto file = TRY(create_temporary());
        if (auto reserved = os::preallocate(file, total); !reserved) {
            return eio("预分配文件失败：" + sys_text(reserved.error()), "io");
        }

        int count = std::min(m_job.threads, max_connections);
        std::uint64_t part = (total + static_cast<std::uint64_t>(count) - 1) / static_cast<std::uint64_t>(count);
        std::vector<std::unique_ptr<RangeState>> ranges;
        for (int i = 0; i < count; ++i) {
            auto start = part * static_cast<std::uint64_t>(i);
            auto end = std::min(total, start + part);
            if (start < end) {
                auto range = std::make_unique<RangeState>();
                range->start = start;
                range->end = end;
                range->position = start;
                ranges.push_back(std::move(range));
            }
        }

        std::atomic<bool> stop { false };
        std::atomic<std::uint64_t> received { 0 };
        std::mutex error_lock;
        std::optional<Error> first_error;
        auto fail = [&](Error error) {
            std::lock_guard lock(error_lock);
            if (!first_error) {
                first_error = std::move(error);
            }
            stop = true;
        };
        auto has_error = [&] {
            std::lock_guard lock(error_lock);
            return first_error.has_value();
        };

        // The ranges go straight to where the probe's redirects ended; authorization only when
        // that is still the first hop.
        std::vector<HttpRequest> requests;
        std::vector<HttpHandlers> handlers;
        for (auto& range_ptr : ranges) {
            auto& range = *range_ptr;
            HttpRequest request
                = base_request("bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1));
            request.url = trail.final_url->url.href();
            request.pinned_addresses = trail.final_url->addresses;
            if (trail.hops > 0) {
                std::erase_if(request.headers, [](HttpHeader const& h) { return h.first == "authorization"; });
            }
            requests.push_back(std::move(request));

            HttpHandlers handler;
            handler.on_head = [&, total](HttpHead const& head) -> std::optional<Error> {
                if (head.status != 206) {
                    fail(eio("分片请求未返回 206", "protocol"));
                    return quiet_stop();
                }
                auto content_range = parse_content_range(head.headers.find("content-range"));
                if (!content_range || content_range->start != range.start || content_range->total != total) {
                    fail(eio("分片 Content-Range 不符", "protocol"));
                    return quiet_stop();
                }
                return std::nullopt;
            };
            handler.on_body = [&](std::span<char const> data) -> std::optional<Error> {
                if (control() != control_running || stop) {
                    return quiet_stop();
                }
                auto size = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), range.end - range.position));
                if (auto written = os::pwrite_all(file, data.first(size), range.position); !written) {
                    fail(eio("分片写盘失败：" + sys_text(written.error()), "io"));
                    return quiet_stop();
                }
                range.position += size;
                received += size;
                if (range.position == range.end) {
                    range.complete = true;
                    if (size < data.size()) {
                        return quiet_stop();
                    }
                }
                return std::nullopt;
            };
            handler.on_done = [&](HttpOutcome const& outcome) {
                if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
                    if (range.complete) {
                        return;
                    }
                    if (!failure->during_body) {
                        fail(failure->kind == HttpFailure::Kind::timeout ? timeout_error() : map_http_error(*failure));
                    } else if (failure->kind == HttpFailure::Kind::timeout) {
                        fail(timeout_error());
                    } else if (failure->cut_short) {
                        fail(eio("分片提前结束", "short"));
                    } else {
                        fail(eio("分片读取失败：" + failure->description, "network"));
                    }
                } else if (std::holds_alternative<std::monostate>(outcome) && !range.complete) {
                    fail(eio("分片提前结束", "short"));
                }
            };
            handlers.push_back(std::move(handler));
        }

        // The digest follows the unbroken prefix while the ranges arrive (the first range, in
        // order), so less of the file is left to read back once the last block is in.
        Sha256 digest;
        std::uint64_t hashed = 0;
        bool hash_failed = false;
        std::uint64_t kept = 0;
        auto hash_arrived_prefix = [&] {
            std::uint64_t prefix = 0;
            for (auto const& range : ranges) {
                prefix = range->position;
                if (!range->complete) {
                    break;
                }
            }
            if (prefix > kept) {
                kept = prefix;
                if (m_env.kept_prefix) {
                    m_env.kept_prefix(kept);
                }
            }
            if (!hash_failed && prefix > hashed) {
                hash_failed = !hash_file_span(file, hashed, prefix, digest);
                hashed = prefix;
            }
        };
        auto monitor = [&]() -> bool {
            hash_arrived_prefix();
            if (control() != control_running || has_error()) {
                return false;
            }
            if (received >= total) {
                return true;
            }
            if (past_deadline()) {
                fail(timeout_error());
                return false;
            }
            report(received, total);
            return true;
        };
        // The total goes on record before any range starts, so a crash from here on leaves a file
        // that is known to be preallocated.
        report(0, total);
        m_client.run_all(requests, handlers, monitor_interval, monitor, quiet_stop());
        stop = true;

        if (auto flag = control(); flag == control_pause) {
            std::uint64_t offset = 0;
            for (auto const& range : ranges) {
                if (!range->complete) {
                    break;
                }
                offset = range->end;
            }
            (void)os::resize(file, offset);
            return pause_error(offset);
        } else if (flag == control_cancel) {
            return cancel_error();
        }
        if (has_error()) {
            return *first_error;
        }
        if (received != total) {
            return eio("分片未全部完成", "short");
        }
        // The probe only showed what one answer began with; the ranges may have brought other bytes.
        TRY(check_stored_type(file, verdict, probe_head));
        if (hash_failed || !hash_file_span(file, hashed, total, digest)) {
            return eio("临时文件不完整", "short");
        }
        return finalise(verdict.type, verdict.final_rel, total, total, digest.hex(), probe_head, false,
            static_cast<int>(ranges.size() == 0 ? 1 : std::min(m_job.threads, max_connections)));
    }

    // The type judged from the stored file's own first bytes must be the one the download was
    // admitted as: a refusal stays a refusal, any other change of type is refused as well.
    Result<void> check_stored_type(os::File const& file, Verdict const& admitted, HttpHead const& head) const
    {
        std::string sample(sniff_sample_size, '\0');
        auto got = os::pread_all(file, sample, 0);
        if (!got) {
            return eio("读取临时文件失败：" + sys_text(got.error()), "io");
        }
        sample.resize(*got);
        auto stored = sniff(sample, head.headers.find("content-type").value_or(""));
        if (auto* refusal = std::get_if<TypeRefusal>(&stored)) {
            return type_refusal_error(*refusal);
        }
        auto const& type = std::get<RecognisedType>(stored);
        if (type.kind != admitted.type.kind || type.mime != admitted.type.mime) {
            return Error { ErrorCode::ebadtype, "文件内容与探测到的类型不符，已拒绝",
                Json { { "reason", "type_changed" } }, {} };
        }
        return {};
    }

    Result<TransferResult> finalise(RecognisedType const& type, std::string const& final_name, std::uint64_t written,
        std::optional<std::uint64_t> declared, std::string sha256, HttpHead const& head, bool resumed, int connections)
    {
        if (declared && *declared != written) {
            return eio("实际字节数与服务器声明的大小不符", written < *declared ? "short" : "long");
        }
        if (m_job.expected_size && *m_job.expected_size != written) {
            return Error { ErrorCode::ebadhash, "大小与 expected.size 不符", Json { { "reason", "size" } }, {} };
        }
        if (m_job.expected_sha256 && *m_job.expected_sha256 != sha256) {
            return Error { ErrorCode::ebadhash, "sha256 与 expected.sha256 不符", Json { { "reason", "sha256" } }, {} };
        }
        if (m_job.expected_mime && *m_job.expected_mime != type.mime) {
            return Error { ErrorCode::ebadtype, "响应类型与 expected.mime 不符", Json { { "reason", "mime" } }, {} };
        }
        TRY(move_to(leaf_of(final_name)));

        TransferResult result;
        result.rel = final_name;
        result.kind = type.kind;
        result.mime = type.mime;
        result.mime_mismatch = type.mime_mismatch;
        result.size = written;
        result.sha256 = std::move(sha256);
        if (auto etag = head.headers.find("etag")) {
            result.etag = std::string(*etag);
        }
        if (auto modified = head.headers.find("last-modified")) {
            result.last_modified = std::string(*modified);
        }
        result.resumed = resumed;
        result.connections = connections;
        result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
        return result;
    }

    Result<void> move_to(std::string const& leaf)
    {
        SandboxDir const& parent = *m_parent;
        if (m_job.overwrite_replace) {
            if (auto renamed = parent.rename(m_tmp_leaf, leaf); !renamed) {
                return eio("改名失败：" + sys_text(renamed.error()), "io");
            }
            return {};
        }
        auto const linked = m_env.link ? m_env.link(parent, m_tmp_leaf, leaf) : parent.link(m_tmp_leaf, leaf);
        if (linked) {
            (void)parent.unlink_file(m_tmp_leaf);
            return {};
        }
        if (linked.error() == EEXIST || exists(leaf)) {
            return Error { ErrorCode::eexist, "目标文件已存在", {}, {} };
        }
        // No hard links on this file system: a rename that still refuses to replace.
        auto const renamed = m_env.rename_no_replace ? m_env.rename_no_replace(parent, m_tmp_leaf, leaf)
                                                     : parent.rename_no_replace(m_tmp_leaf, leaf);
        if (renamed) {
            return {};
        }
        int const error = renamed.error();
        if (error == EEXIST) {
            return Error { ErrorCode::eexist, "目标文件已存在", {}, {} };
        }
        // Neither: a plain rename could replace a file that appeared meanwhile, which "never"
        // forbids.
        if (error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP) {
            return eio("改名失败：此文件系统无法保证不覆盖已有文件", "io");
        }
        return eio("改名失败：" + sys_text(error), "io");
    }

    DownloadJob const& m_job;
    TransferEnvironment const& m_env;
    Clock::time_point m_start;
    Clock::time_point m_deadline;
    HttpClient m_client;
    std::optional<CheckedUrl> m_first;
    std::optional<SandboxDir> m_parent;
    std::string m_rel_leaf;
    std::string m_tmp_leaf;
    std::filesystem::path m_space_dir;
};

}

bool is_pause_error(Error const& error)
{
    return error.code == ErrorCode::ecanceled && error.data && error.data->is_object()
        && error.data->value("paused", false);
}

Result<TransferResult> run_transfer(DownloadJob const& job, TransferEnvironment const& env)
{
    Transfer transfer(job, env);
    return transfer.run();
}

}
