/*
 * Asks for the first bytes of the file and lets the answer pick the path: a 200 is taken as the
 * whole download, a large enough 206 is split into ranges, and the rest goes to the plain path.
 * While the ranges run, their handlers share a stop flag, a byte counter and one error slot, and a
 * monitor hashes and reports what has arrived. Once run_all returns, the outcome is settled in a
 * fixed order: control flag, first error, byte count, stored type, digest, then the move to the
 * final name.
 */
#include "net/transfer_internal.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// The multi-connection path: a probe for the first bytes and the total, then ranges written into
// a preallocated file at their own offsets.
namespace nimbrel::transfer_detail {

namespace {

// `position` is the next file offset to write and stays between start and end. Each state is held
// by unique_ptr, because the atomic makes it immovable and the handlers keep references to it.
struct RangeState {
    std::uint64_t start { 0 };
    std::uint64_t end { 0 }; // exclusive
    std::uint64_t position { 0 };
    std::atomic<bool> complete { false };
};

}

Result<TransferResult> Transfer::probe_path()
{
    // The probe's own receiver, ready to take the whole file when the server ignores the range.
    PlainReceiver plain;
    plain.transfer = this;
    bool whole = false;
    HttpHead head;
    std::string sample;
    std::optional<ContentRange> range;
    // The probe ended the exchange itself: its sample is in, or the answer was neither 200 nor 206.
    bool probed = false;
    HttpHandlers handlers;
    handlers.on_head = [&](HttpHead const& response) -> std::optional<Error> {
        head = response;
        // The server ignored the range and is sending the whole file, so the plain receiver takes
        // this answer over and no second request is needed.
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
        // Any other status passes here. on_body ends the exchange at its first bytes, and
        // probe_path then falls back to a request without a range, whose own status check decides.
        return std::nullopt;
    };
    handlers.on_body = [&](std::span<char const> data) -> std::optional<Error> {
        if (whole) {
            return plain.on_body(data);
        }
        if (range) {
            sample.append(data.data(), std::min(data.size(), sniff_sample_size - sample.size()));
            if (sample.size() < sniff_sample_size) {
                return std::nullopt;
            }
        }
        probed = true;
        return stop_exchange();
    };
    handlers.on_tick = [&]() -> std::optional<Error> {
        if (whole) {
            return plain.on_tick();
        }
        return std::nullopt;
    };
    RedirectTrail trail;
    // Both ends of an HTTP byte range are inclusive, hence the minus one.
    auto outcome = send("bytes=0-" + std::to_string(sniff_sample_size - 1), handlers, &trail);
    if (whole) {
        return finish_plain(plain, outcome);
    }
    // With `probed` set, the error is only the probe's own stop and the sample is good; without
    // it, on_head refused the answer and that refusal is the result.
    if (auto* stopped = std::get_if<Error>(&outcome); stopped && !probed) {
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
    // Plain_path starts over with its own request, so the sample is dropped. A total of exactly 64
    // MiB already takes the ranges.
    if (range->total < multi_connection_threshold) {
        return plain_path();
    }
    verdict.final_rel = TRY(final_rel(m_job.rel, verdict.type));
    return multi_path(verdict, range->total, trail, head);
}

Result<TransferResult> Transfer::multi_path(
    Verdict const& verdict, std::uint64_t total, RedirectTrail const& trail, HttpHead const& probe_head)
{
    TRY(check_disk_space(m_space_dir, total));
    auto file = TRY(create_temporary());
    if (auto reserved = os::preallocate(file, total); !reserved) {
        return eio("预分配文件失败：" + sys_text(reserved.error()), "io");
    }

    int count = std::min(m_job.threads, max_connections);
    // Rounds up so that the parts cover the whole file: 100 bytes over 3 connections give parts of
    // 34, so [0,34), [34,68) and [68,100). The thread count must be at least 1, as it is the
    // divisor.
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
    // Keeps only the first error, since later ones are often just its consequences, and raises
    // `stop` so the other ranges end at their next block.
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
        // These requests do not go through send, so they carry the addresses recorded for the
        // final hop of the trail.
        request.pinned_addresses = trail.final_url->addresses;
        if (trail.hops > 0) {
            // An exact comparison, which relies on header names being held in lower case.
            std::erase_if(request.headers, [](HttpHeader const& h) { return h.first == "authorization"; });
        }
        requests.push_back(std::move(request));

        HttpHandlers handler;
        handler.on_head = [&, total](HttpHead const& head) -> std::optional<Error> {
            // A 200 would bring the file from its first byte, and writing that at this range's
            // offset would corrupt the result.
            if (head.status != 206) {
                fail(eio("分片请求未返回 206", "protocol"));
                return stop_exchange();
            }
            auto content_range = parse_content_range(head.headers.find("content-range"));
            // A total that differs from the probe's means the file changed between requests. The
            // end is not compared, because an answer that stops early is caught in on_done.
            if (!content_range || content_range->start != range.start || content_range->total != total) {
                fail(eio("分片 Content-Range 不符", "protocol"));
                return stop_exchange();
            }
            return std::nullopt;
        };
        handler.on_body = [&](std::span<char const> data) -> std::optional<Error> {
            if (control() != control_running || stop) {
                return stop_exchange();
            }
            // Cuts the block at the end of the range so it cannot overwrite its neighbour. At
            // position 60 with end 68, a block of 20 bytes writes 8, completes the range and stops
            // the exchange because of the 12 left over.
            auto size = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), range.end - range.position));
            if (auto written = os::pwrite_all(file, data.first(size), range.position); !written) {
                fail(eio("分片写盘失败：" + sys_text(written.error()), "io"));
                return stop_exchange();
            }
            // Advanced only after the write succeeded, because the monitor reads the file back up
            // to this position for the digest.
            range.position += size;
            received += size;
            if (range.position == range.end) {
                range.complete = true;
                if (size < data.size()) {
                    return stop_exchange();
                }
            }
            return std::nullopt;
        };
        handler.on_done = [&](HttpOutcome const& outcome) {
            if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
                // All bytes of the range are in the file, so a connection that breaks afterwards
                // does no harm.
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
    // Walks the ranges in file order up to the first incomplete one. With [0,34) complete, the
    // second range at 50 and the third at 90, the prefix is 50; the third range's bytes lie behind
    // a gap and wait.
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
            // A failed read leaves the digest unusable, so hashing stops for good and the download
            // fails at the end; the kept prefix goes on being reported.
            hash_failed = !hash_file_span(file, hashed, prefix, digest);
            hashed = prefix;
        }
    };
    auto monitor = [&]() -> bool {
        hash_arrived_prefix();
        if (control() != control_running || has_error()) {
            return false;
        }
        // Comes before the deadline test, so a download whose bytes are all in is not failed for
        // time while its exchanges wind up.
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
    m_client.run_all(requests, handlers, monitor_interval, monitor, stop_exchange());
    stop = true;

    // The control flag outranks any recorded error, so a pause stays a pause even if a range
    // failed at the same moment.
    if (auto flag = control(); flag == control_pause) {
        // Only whole ranges at the front count. With [0,34) complete and the second range at 50,
        // the file is cut to 34 bytes and the rest is fetched again, so its length then equals
        // what it validly holds.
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
    // Blocks are clipped to their range before they are counted, so the sum reaches the total only
    // if every range is full.
    if (received != total) {
        return eio("分片未全部完成", "short");
    }
    // The probe only showed what one answer began with; the ranges may have brought other bytes.
    TRY(check_stored_type(file, verdict, probe_head));
    // Feeds the digest the part the monitor had not reached, from `hashed` to the end; the bytes
    // must go in file order, which is why it continues from there.
    if (hash_failed || !hash_file_span(file, hashed, total, digest)) {
        return eio("临时文件不完整", "short");
    }
    return finalise(verdict.type, verdict.final_rel, total, total, digest.hex(), probe_head, false,
        static_cast<int>(ranges.size() == 0 ? 1 : std::min(m_job.threads, max_connections)));
}

// The type judged from the stored file's own first bytes must be the one the download was
// admitted as: a refusal stays a refusal, any other change of type is refused as well.
Result<void> Transfer::check_stored_type(os::File const& file, Verdict const& admitted, HttpHead const& head) const
{
    std::string sample(sniff_sample_size, '\0');
    auto got = os::pread_all(file, sample, 0);
    if (!got) {
        return eio("读取临时文件失败：" + sys_text(got.error()), "io");
    }
    sample.resize(*got);
    // Uses the probe's content type again, so only the stored bytes can make this verdict differ
    // from the admitted one.
    auto stored = sniff(sample, head.headers.find("content-type").value_or(""));
    if (auto* refusal = std::get_if<TypeRefusal>(&stored)) {
        return type_refusal_error(*refusal);
    }
    auto const& type = std::get<RecognisedType>(stored);
    // Both must match: another MIME type within the same kind is refused too.
    if (type.kind != admitted.type.kind || type.mime != admitted.type.mime) {
        return Error { ErrorCode::ebadtype, "文件内容与探测到的类型不符，已拒绝", Json { { "reason", "type_changed" } },
            {} };
    }
    return {};
}

}
