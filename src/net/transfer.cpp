/*
 * Prepares a download, picks how it runs and puts the finished file in place; the error values
 * used along the way are built here too. prepare_and_choose settles address, grant and directory
 * before it hands over to the resume, probe or plain path. judge decides from a sample whether the
 * content is acceptable, and finalise compares the result with what was declared and expected
 * before move_to gives the file its name. create_temporary and move_to work inside m_parent, so
 * open_parent must have succeeded first.
 */
#include "capability/grant_resolver.h"
#include "net/transfer_internal.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace nimbrel {

namespace transfer_detail {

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

// Shares its code with cancel_error; the "paused" entry is what is_pause_error looks for.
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

Error short_body()
{
    return eio("实际字节数与服务器声明的大小不符", "short");
}

Error stop_exchange()
{
    return Error { ErrorCode::ecanceled, "传输已停止", {}, {} };
}

namespace {

// Accepts only text that is a number from end to end: "12x", "-1", an empty text and a value
// beyond 64 bits all fail.
bool parse_number(std::string_view text, std::uint64_t& value)
{
    if (text.empty()) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}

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

// A length that cannot be read counts as not declared, the same as a missing header.
std::optional<std::uint64_t> content_length(HttpHead const& head)
{
    std::uint64_t value = 0;
    auto header = head.headers.find("content-length");
    if (header && parse_number(trim_white_space(*header), value)) {
        return value;
    }
    return std::nullopt;
}

// One download in progress.

Result<TransferResult> Transfer::prepare_and_choose()
{
    // Address and authorization are settled before any directory is created, so a refused address
    // leaves no trace on disk.
    m_first = TRY(check_url_with_addresses(m_job.policy, m_job.url, Resolve::yes, *m_env.resolver));
    TRY(check_authorization_target(m_job.policy, m_first->url, m_job.headers));

    DirGrant const grants[] { m_job.grant };
    auto resolved = TRY(resolve_grant(grants, m_job.data_root, m_job.grant.grant_id, std::string_view(m_job.rel)));
    if (resolved.grant.mode != "rw") {
        return Error { ErrorCode::erofs, "目标目录是只读授权", {}, {} };
    }
    auto rel = TRY(check_download_rel(m_job.rel));
    TRY(open_parent(resolved.dir, rel));
    // An early answer that saves a useless transfer. The file may still appear during the
    // download, so move_to decides again at the end.
    if (!m_job.overwrite_replace && exists(m_rel_leaf)) {
        return Error { ErrorCode::eexist, "目标文件已存在", {}, {} };
    }
    m_space_dir = TRY(grant_base_directory(resolved.grant, m_job.data_root));

    // Resuming takes precedence over the number of threads.
    if (m_job.resume) {
        return resume_path();
    }
    if (m_job.threads > 1) {
        return probe_path();
    }
    return plain_path();
}

// Opens (creating where missing) the directory that holds `rel`; no link is followed on the way.
Result<void> Transfer::open_parent(SandboxDir const& dir, std::string const& rel)
{
    auto slash = rel.rfind('/');
    // For "a/b/c.txt" this opens "a/b"; a name without a slash gives an empty path.
    auto parent = dir.open_dir_creating(
        slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash));
    if (!parent) {
        return eio("创建目录失败：" + sys_text(parent.error()), "io");
    }
    m_parent = std::move(*parent);
    m_rel_leaf = leaf_of(rel);
    // Only the last part of tmp_rel is used, so the temporary file lies beside its target and the
    // final link or rename stays within one directory.
    m_tmp_leaf = leaf_of(m_job.tmp_rel);
    return {};
}

// The type is recognised first, from the sample and the declared Content-Type; its kind then
// decides whether the app may have it and which size cap applies.
Result<Verdict> Transfer::judge(std::string_view sample, HttpHead const& head) const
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

Result<os::File> Transfer::create_temporary()
{
    auto file = m_parent->open_file(m_tmp_leaf, os::FileOpen::create_truncate);
    if (!file) {
        return eio("创建临时文件失败：" + sys_text(file.error()), "io");
    }
    return std::move(*file);
}

// Every comparison comes before the move, so a file that fails one does not appear under its final
// name. The temporary file is not removed here on failure.
Result<TransferResult> Transfer::finalise(RecognisedType const& type, std::string const& final_name,
    std::uint64_t written, std::optional<std::uint64_t> declared, std::string sha256, HttpHead const& head,
    bool resumed, int connections)
{
    if (declared && *declared != written) {
        // With 1000 bytes declared, 900 written is "short" and 1100 is "long".
        return eio("实际字节数与服务器声明的大小不符", written < *declared ? "short" : "long");
    }
    if (m_job.expected_size && *m_job.expected_size != written) {
        return Error { ErrorCode::ebadhash, "大小与 expected.size 不符", Json { { "reason", "size" } }, {} };
    }
    // Compared as plain text, so both digests must be written the same way, letter case included.
    if (m_job.expected_sha256 && *m_job.expected_sha256 != sha256) {
        return Error { ErrorCode::ebadhash, "sha256 与 expected.sha256 不符", Json { { "reason", "sha256" } }, {} };
    }
    if (m_job.expected_mime && *m_job.expected_mime != type.mime) {
        return Error { ErrorCode::ebadtype, "响应类型与 expected.mime 不符", Json { { "reason", "mime" } }, {} };
    }
    // Only the last part of final_name counts; the file stays in the directory opened earlier.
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

// When replacing is not allowed, the file system itself must refuse an existing name, as a
// separate check would leave a gap before the move. A hard link does so; a rename that refuses to
// replace is the second choice.
Result<void> Transfer::move_to(std::string const& leaf)
{
    SandboxDir const& parent = *m_parent;
    if (m_job.overwrite_replace) {
        if (auto renamed = parent.rename(m_tmp_leaf, leaf); !renamed) {
            return eio("改名失败：" + sys_text(renamed.error()), "io");
        }
        return {};
    }
    auto const linked = m_env.link ? m_env.link(parent, m_tmp_leaf, leaf) : parent.link(m_tmp_leaf, leaf);
    // The file already has its final name, so failing to remove the temporary one does not fail
    // the download.
    if (linked) {
        (void)parent.unlink_file(m_tmp_leaf);
        return {};
    }
    // A link may fail for another reason while the target exists; that too is reported as EEXIST,
    // without trying the rename.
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

}

// The object test comes before value(), which needs an object. A cancelled download has data
// without "paused", so it yields false.
bool is_pause_error(Error const& error)
{
    return error.code == ErrorCode::ecanceled && error.data && error.data->is_object()
        && error.data->value("paused", false);
}

Result<TransferResult> run_transfer(DownloadJob const& job, TransferEnvironment const& env)
{
    transfer_detail::Transfer transfer(job, env);
    return transfer.run();
}

}
