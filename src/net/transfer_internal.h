/*
 * Carries one download from its first request to a finished file. The handlers passed to the HTTP
 * client return nothing to go on or an error to end the exchange. On the plain path PlainReceiver
 * holds back the first bytes until their type is judged, then creates the temporary file and hands
 * the rest to StreamCopy, which writes block by block. The control flag and a single deadline are
 * polled along the way. Failures travel up as return values to run, which removes the temporary
 * file unless the failure is a pause.
 */
#pragma once

#include "capability/sandbox_dir.h"
#include "net/file_digest.h"
#include "net/redirects.h"
#include "net/transfer.h"
#include "util/text.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

// The pieces of a download the single-connection path (transfer_single.cpp), the multi-connection
// path (transfer_ranged.cpp) and the choice between them (transfer.cpp) share.
namespace nimbrel::transfer_detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t disk_check_step = 64ull * 1024 * 1024;
// Stands in for the bytes still to come when no length was declared, so the free-space checks have
// a figure to ask for.
inline constexpr std::uint64_t unknown_length_reserve = 64ull * 1024 * 1024;
inline constexpr auto monitor_interval = std::chrono::milliseconds(100);

Error eio(std::string message, std::string_view reason);
std::string sys_text(int error);
Error cancel_error();
// `resume_from` is the length of the unbroken run of bytes the file holds from offset 0; bytes
// still in memory or beyond a gap must not be counted.
Error pause_error(std::uint64_t resume_from);
Error timeout_error();
Error too_large_for(FileKind kind);
Error too_large();
// The server closed the body before the length it declared: fewer bytes, not a broken network.
Error short_body();
// Stops an exchange on purpose (a pause, a range that has what it asked for, a probe that has
// its sample). Never an outcome: whoever stops an exchange keeps why in its own state, so this
// error is not told apart from others by its text.
Error stop_exchange();

// HTTP counts the END of this header as inclusive, so "bytes 0-99/1000" is 100 bytes, while
// RangeState::end on the multi-connection path is exclusive.
struct ContentRange {
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    std::uint64_t total { 0 };
};

// "bytes START-END/TOTAL", all three decimal numbers.
std::optional<ContentRange> parse_content_range(std::optional<std::string_view> header);
std::optional<std::uint64_t> content_length(HttpHead const& head);

// The outcome of judge. Its callers compare the size with `cap` first and fill in `final_rel`
// themselves afterwards.
struct Verdict {
    RecognisedType type;
    std::uint64_t cap { 0 };
    std::string final_rel;
};

// One download in progress.
class Transfer {
public:
    // Keeps references to the job and the environment, so both must outlive the transfer. The
    // deadline is fixed here on the steady clock, so probe, redirects and ranges all draw on one
    // time budget.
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
        // m_parent is unset when the failure came before the directory was opened, and then there
        // is nothing to unlink. The unlink result is dropped so that the caller gets the error
        // that ended the download.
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

    // Leaves the URL unset: send passes the first URL separately, and multi_path fills in the end
    // of the redirect trail itself.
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

    // Dereferences m_first, so the URL must have been checked and stored before. A caller that
    // wants to know where the redirects ended passes `trail`.
    HttpOutcome send(std::optional<std::string> range, HttpHandlers const& handlers, RedirectTrail* trail = nullptr)
    {
        return send_following(
            m_client, m_job.policy, *m_env.resolver, *m_first, base_request(std::move(range)), handlers, trail);
    }

    Result<TransferResult> prepare_and_choose();

    // Opens (creating where missing) the directory that holds `rel`; no link is followed on the way.
    Result<void> open_parent(SandboxDir const& dir, std::string const& rel);

    bool exists(std::string const& leaf) const { return m_parent->lstat(leaf).has_value(); }

    // "a/b.txt" gives "b.txt", and a path without a slash is returned whole.
    static std::string leaf_of(std::string const& rel)
    {
        auto slash = rel.rfind('/');
        return slash == std::string::npos ? rel : rel.substr(slash + 1);
    }

    Result<Verdict> judge(std::string_view sample, HttpHead const& head) const;

    Result<os::File> create_temporary();

    // The single-connection copy: every block is checked, written, hashed and reported.
    struct StreamCopy {
        Transfer* transfer { nullptr };
        os::File const* file { nullptr };
        std::uint64_t count { 0 };
        std::uint64_t cap { 0 };
        std::optional<std::uint64_t> total;
        TrailingDigest* digest { nullptr };
        std::uint64_t next_disk_check { 0 };

        // Counting starts at the offset already in the file, so cap and progress cover the whole
        // file and not just this connection. Starting at 100 MiB, the next disk check falls at 164
        // MiB.
        void begin(std::uint64_t start)
        {
            count = start;
            next_disk_check = start + disk_check_step;
        }

        // Runs before the block in hand is written, so the offset in the pause error covers
        // exactly the bytes already in the file.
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
            // Tested before the write, so the file never grows past the cap; a body of exactly
            // `cap` bytes passes.
            if (count + data.size() > cap) {
                return too_large();
            }
            if (auto written = os::write_all(*file, data); !written) {
                return eio("写临时文件失败：" + sys_text(written.error()), "io");
            }
            // The count moves only after the write succeeded, and the digest is told the new
            // length after that, so neither runs ahead of the file.
            count += data.size();
            digest->written(count);
            if (count >= next_disk_check) {
                next_disk_check += disk_check_step;
                // Asks only for what is still to come: with a total of 200 MiB and 64 MiB written,
                // 136 MiB must be free. A body longer than its declared total asks for 0 instead
                // of wrapping around.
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
        // Doubles as the state of the receiver: unset while the sample is being collected, set
        // once the type is admitted. on_body, on_tick and finish all branch on it.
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
            // The body is stored as it arrives, so with a compressed one the sample, size and hash
            // would describe the encoded bytes. "Identity" in any letter case passes.
            if (auto encoding = head.headers.find("content-encoding");
                encoding && lower_ascii(trim_white_space(*encoding)) != "identity") {
                return eio("不支持压缩传输（Content-Encoding）", "encoding");
            }
            // Refuses before any body is read. A missing length passes here, and the cap in
            // write_block then limits the body.
            if (auto length = content_length(head); length && *length > max_declared_length) {
                return too_large();
            }
            return std::nullopt;
        }

        // Turns the collected sample into a started file. Type, declared length, final name and
        // disk space are settled before the temporary file is created, so a refusal on any of
        // these creates none.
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
            // With a cap of 500 MiB, a declared 10 MiB needs 10 MiB and an undeclared length needs
            // 64 MiB; with a cap of 50 MiB the undeclared case needs only 50 MiB.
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
            // `copy` now points at the file and digest of this same receiver, so the receiver must
            // not be moved or copied from here on.
            copy.file = &file;
            copy.cap = verdict->cap;
            copy.total = length;
            digest.emplace(file, Sha256(), 0);
            copy.digest = &*digest;
            copy.begin(0);
            if (sample.size() > copy.cap) {
                return too_large();
            }
            // The sample goes in first because it holds the bytes at offset 0; on_body then
            // continues right behind it.
            return copy.write_block(sample);
        }

        std::optional<Error> on_body(std::span<char const> data)
        {
            if (!verdict) {
                // One block can end the sample and start the copy: if 100 bytes are lacking and
                // 1000 arrive, 100 complete the sample, commit writes it, and the other 900 go
                // through copy.block.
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

        // Lets a cancel, a pause or the deadline take effect while no data arrives. Before the
        // verdict the sample exists only in memory, so a pause then resumes from 0.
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
            // Separates failures before the body, which map_http_error translates, from those
            // within it. An Error in the outcome came from one of the handlers and is passed on
            // unchanged.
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
                // A body that ended before the sample was full has not been judged yet. An empty
                // one is refused, so no zero-byte file results; a short one is committed with what
                // there is.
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

    // The single connection and the resume of a partial file (transfer_single.cpp).
    Result<TransferResult> plain_path();

    Result<TransferResult> finish_plain(PlainReceiver& receiver, HttpOutcome const& outcome);

    Result<TransferResult> resume_path();

    // The probe and the several connections (transfer_ranged.cpp).
    Result<TransferResult> probe_path();

    Result<TransferResult> multi_path(
        Verdict const& verdict, std::uint64_t total, RedirectTrail const& trail, HttpHead const& probe_head);

    // The type judged from the stored file's own first bytes must be the one the download was
    // admitted as: a refusal stays a refusal, any other change of type is refused as well.
    Result<void> check_stored_type(os::File const& file, Verdict const& admitted, HttpHead const& head) const;

    Result<TransferResult> finalise(RecognisedType const& type, std::string const& final_name, std::uint64_t written,
        std::optional<std::uint64_t> declared, std::string sha256, HttpHead const& head, bool resumed, int connections);

    Result<void> move_to(std::string const& leaf);

    DownloadJob const& m_job;
    TransferEnvironment const& m_env;
    // Must stay declared before m_deadline: members are initialised in declaration order, and the
    // deadline is computed from this value.
    Clock::time_point m_start;
    Clock::time_point m_deadline;
    HttpClient m_client;
    std::optional<CheckedUrl> m_first;
    // Dereferenced by exists without a check, so open the directory first; run also reads it as
    // the sign that a temporary file may need removing.
    std::optional<SandboxDir> m_parent;
    std::string m_rel_leaf;
    std::string m_tmp_leaf;
    std::filesystem::path m_space_dir;
};

}
