/*
 * Downloads a file over one connection, either from its first byte or by asking for the bytes that
 * a partial temporary file still lacks. The handlers given to `send` do the work: the answer's
 * head settles type, name and limits, then body blocks are copied and hashed as they arrive. A
 * resume falls back to the plain download when the temporary file is missing or empty. Both ways
 * end in `finalise`, which gets a finished SHA-256.
 */
#include "net/transfer_internal.h"

#include <cerrno>

// The single-connection path: one answer written front to back, and the resume of a partial file.
namespace nimbrel::transfer_detail {

Result<TransferResult> Transfer::plain_path()
{
    PlainReceiver receiver;
    receiver.transfer = this;
    auto outcome = send(std::nullopt, receiver.handlers());
    return finish_plain(receiver, outcome);
}

// The verdict and the digest are dereferenced without a check, so the error return of
// `receiver.finish` has to come before them.
Result<TransferResult> Transfer::finish_plain(PlainReceiver& receiver, HttpOutcome const& outcome)
{
    TRY(receiver.finish(outcome));
    auto sha256 = receiver.digest->finish();
    if (!sha256) {
        return eio("临时文件不完整", "short");
    }
    return finalise(receiver.verdict->type, receiver.verdict->final_rel, receiver.copy.count,
        content_length(receiver.head), std::move(*sha256), receiver.head, false, 1);
}

Result<TransferResult> Transfer::resume_path()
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
        // Assigning an empty `File` closes the handle before the unlink, since Windows may refuse
        // to delete a file that is still open. A failed unlink is ignored.
        file = os::File();
        (void)m_parent->unlink_file(m_tmp_leaf);
        return plain_path();
    }
    auto offset = info->size;
    // The answer's body starts at `offset`, so the leading bytes that `judge` looks at have to
    // come from disk. A file shorter than `sniff_sample_size` gives a sample of its own length.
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
        // A 200 carries the file from byte 0; appended to the prefix on disk it would give a
        // corrupt file.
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
        // A total recorded as 5000 that is now 5200 means the prefix belongs to other content.
        // Without a recorded total this comparison is skipped.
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
        // The cap applies to the full size, not to the rest: with a cap of 1000 and 900 bytes on
        // disk, a total of 1200 is refused although only 300 are missing.
        if (range->total > judged->cap) {
            return too_large_for(judged->type.kind);
        }
        auto name = final_rel(m_job.rel, judged->type);
        if (!name) {
            return name.error();
        }
        judged->final_rel = std::move(*name);
        verdict = std::move(*judged);
        // Only the missing part needs room: 5000 in total with 2000 on disk asks for 3000. The
        // comparison keeps the unsigned subtraction from wrapping.
        if (auto space = check_disk_space(m_space_dir, range->total > offset ? range->total - offset : 0); !space) {
            return space.error();
        }
        Sha256 prefix;
        // The digest must cover the bytes already on disk too, so it starts from a hash of the
        // prefix.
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
    // `on_head` sets the verdict before it creates the digest, so this check must precede the use
    // of `digest` below.
    if (!verdict) {
        return eio("Content-Range 非法", "protocol");
    }
    auto sha256 = digest->finish();
    if (!sha256) {
        return eio("临时文件不完整", "short");
    }
    return finalise(verdict->type, verdict->final_rel, copy.count, range->total, std::move(*sha256), head, true, 1);
}

}
