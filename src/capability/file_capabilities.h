#pragma once

#include "audit/audit_log.h"
#include "core/capability.h"
#include "db/records.h"
#include "db/store.h"
#include "util/error.h"
#include "util/time.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::uint64_t max_read_size = 32ull * 1024 * 1024;
inline constexpr std::uint64_t max_write_size = 32ull * 1024 * 1024;
inline constexpr std::uint64_t max_range_read = 4ull * 1024 * 1024;

// What a file capability works with: the main thread's store and audit log, the Data Root and the
// calling app. Built per call by whoever dispatches the call.
struct FileContext {
    Store& store;
    AuditLog& audit;
    std::filesystem::path data_root;
    std::string app_id;
};

// One row of the capability table as `sys.info` reports it.
struct CapabilitySince {
    std::string name;
    std::string since;
};

// The grant as an app may see it: never `rel_path` or `host_root`.
Json grant_summary(DirGrant const&);

Result<Json> sys_info(FileContext&, std::span<CapabilitySince const> caps);
Result<Json> fs_dirs(FileContext&);
Result<Json> fs_list(FileContext&, Json const& args);
Result<Json> fs_stat(FileContext&, Json const& args);
Result<Json> fs_read(FileContext&, Json const& args);
Result<Json> fs_read_range(FileContext&, Json const& args);
Result<Json> fs_write(FileContext&, Json const& args);
Result<Json> fs_mkdir(FileContext&, Json const& args);
Result<Json> fs_remove(FileContext&, Json const& args);

// The names above by capability name; any other name fails with EUNSUPPORTED "未知能力: " + name.
Result<Json> run_file_capability(
    FileContext&, std::string_view name, Json const& args, std::span<CapabilitySince const> caps);

// The calls above that touch the disk (fs.list, fs.stat, fs.read, fs.readRange, fs.write, fs.mkdir,
// fs.remove) in two halves: `prepare_file_work` looks the grant up (it needs the store, so it runs
// where the store lives) and returns the rest (the disk work and the encoding) as a job that may
// run on another thread. A failed lookup becomes a job that answers the failure, so the answers of
// one app's jobs keep their order. The job answers what the one-step function would have.
// `still_granted` (optional, called by the job) tells whether the grant still exists when the job
// starts: a grant revoked in between fails the job as an unknown grant would have.
using FileWork = std::move_only_function<Result<Json>()>;
using GrantCheck = std::function<bool(std::string_view grant_id)>;
bool is_disk_file_call(std::string_view name);
FileWork prepare_file_work(FileContext&, std::string_view name, Json args, GrantCheck still_granted = {});

// The names `run_file_capability` answers, in the order of the capability table.
std::span<std::string_view const> file_capability_names();

// Adds every file capability to a capability registry through `add`. `context_for` builds the
// context of one call (the store, audit log and Data Root of the running shell, the caller's app).
// With `hand_off`, the disk calls are handed to it instead of run in place: it gets the call and a
// function that prepares the job from the arguments (which it may move in), and answers for it.
using AddCapability = std::function<void(std::string const& name, CapabilityHandler)>;
using PrepareFileWork = std::function<FileWork(Json args, GrantCheck still_granted)>;
using HandFileWork = std::function<CapabilityOutcome(std::string_view name, CapabilityCall&, PrepareFileWork const&)>;
void register_file_capabilities(AddCapability const& add, std::function<FileContext(CapabilityCall const&)> context_for,
    std::function<std::vector<CapabilitySince>()> caps, HandFileWork hand_off = {});

}
