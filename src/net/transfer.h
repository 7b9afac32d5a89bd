#pragma once

#include "db/records.h"
#include "net/file_type.h"
#include "net/http_client.h"
#include "net/net_policy.h"
#include "net/url_check.h"
#include "os/file.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

class SandboxDir;

// The control flag of one download: written by the main thread only, read by its workers.
enum DownloadControl : std::uint8_t { control_running = 0, control_cancel = 1, control_pause = 2 };
using ControlFlag = std::atomic<std::uint8_t>;

inline constexpr std::uint64_t multi_connection_threshold = 64ull * 1024 * 1024;
inline constexpr int max_connections = 8;
inline constexpr std::uint64_t max_declared_length = 20ull * 1024 * 1024 * 1024;

// Everything the worker of one download needs; it does not change while the download runs.
struct DownloadJob {
    std::string app_id;
    std::string window_label;
    std::string download_id;
    std::string url;
    NetPolicy policy;
    std::vector<HttpHeader> headers;
    DirGrant grant;
    std::string rel; // normalised
    std::string tmp_rel;
    bool overwrite_replace { false };
    std::optional<std::uint64_t> max_bytes;
    std::chrono::milliseconds time_limit { 3600000 };
    std::optional<std::uint64_t> expected_size;
    std::optional<std::string> expected_sha256; // lower-case hex
    std::optional<std::string> expected_mime;
    std::vector<std::string> approved_kinds;
    bool resume { false };
    std::optional<std::uint64_t> resume_total; // the total the earlier attempt knew
    int threads { 4 };
    std::filesystem::path data_root;
    std::shared_ptr<ControlFlag> control = std::make_shared<ControlFlag>(control_running);
};

struct TransferResult {
    std::string rel;
    FileKind kind { FileKind::other };
    std::string mime;
    bool mime_mismatch { false };
    std::uint64_t size { 0 };
    std::string sha256;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    bool resumed { false };
    int connections { 1 };
    std::int64_t elapsed_ms { 0 };
};

// What a transfer reaches outside itself: the resolver for the address checks, the progress
// report (bytes received, total or 0; called on the worker thread) and client settings.
struct TransferEnvironment {
    HostResolver const* resolver { &system_resolver() };
    std::function<void(std::uint64_t received, std::uint64_t total)> progress;
    // The multi-connection file is as long as the whole download from its start, so its length
    // says nothing about what arrived: this reports the unbroken run of written bytes from offset
    // 0 whenever it grows (worker thread), which is what a restart after a crash may keep.
    std::function<void(std::uint64_t kept)> kept_prefix;
    std::function<bool(IpAddress const&)> before_connect;
    // Stand-ins for SandboxDir::link and SandboxDir::rename_no_replace (arguments: the directory,
    // from, to), so tests can play a file system that has neither. Unset: the system's.
    using EntryMove
        = std::function<os::SysResult<void>(SandboxDir const& dir, std::string_view from, std::string_view to)>;
    EntryMove link;
    EntryMove rename_no_replace;
};

// Runs one download to its end on the calling thread: resume, probe, plain or multi-connection
// path, the checks, the move to the final name. The temporary file survives only a pause.
Result<TransferResult> run_transfer(DownloadJob const&, TransferEnvironment const&);

// Whether an error is the pause outcome (ECANCELED with `paused` true in its data).
bool is_pause_error(Error const&);

}
