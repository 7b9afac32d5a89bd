#pragma once

#include "os/files.h"
#include "util/error.h"
#include "util/time.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The append-only log of security-relevant actions: daily JSON-lines files under the Data Root's
// `audit` directory (owner-only). Writing never fails the caller: a record lands whole or not at
// all, and a lost record is reported (standard error unless `set_failure_report` says otherwise).
//
// No page can switch the log off by filling the day's file. Each record is bounded (strings cut,
// long lists and deep values left out, the whole line at most `record_bytes`), and each app has
// a share of the day's file for its routine records (calls that succeeded, windows, downloads)
// and another for the rest (refusals, grants, approvals). Past a share the app's records of that
// kind are counted, and the counts land as "audit.dropped" records when they reach 1, 2, 4, …, at
// the day's end and when the log closes. App records stop `shell_reserve` bytes short of the cap
// (refusals and the like half of that), so the shell's own records always find room. Shares count
// this run's records only.
class AuditLog {
public:
    static constexpr std::uintmax_t size_cap = 0xFFFFFF;
    static constexpr std::size_t retained_files = 30;
    // Strings (values and keys) copied into a record keep this many characters.
    static constexpr std::size_t string_characters = 120;
    // Arrays and objects keep this many entries, and values nested deeper become null.
    static constexpr std::size_t container_entries = 64;
    static constexpr std::size_t nesting_depth = 6;
    static constexpr std::size_t record_bytes = 8192;
    static constexpr std::uintmax_t routine_share = 1024 * 1024;
    static constexpr std::uintmax_t other_share = 1024 * 1024;
    static constexpr std::uintmax_t shell_reserve = 4 * 1024 * 1024;

    // Creates `audit` under the Data Root and keeps the 30 newest "shell-YYYYMMDD.jsonl" files;
    // other names are left alone.
    static AuditLog open(std::filesystem::path const& data_root, Clock clock = now_ms);

    AuditLog(AuditLog&&) noexcept;
    AuditLog& operator=(AuditLog&&) noexcept;
    ~AuditLog();

    void write(std::string_view event, std::optional<std::string_view> app_id, Json const& detail);
    void set_failure_report(std::function<void(std::string const&)>);

    // `value` as a record keeps it: strings cut, long arrays and objects shortened, deep values
    // null. For writers that copy page-supplied values into a detail.
    static Json bounded(Json const& value);

    std::filesystem::path const& directory() const { return m_directory; }
    // "shell-YYYYMMDD.jsonl" for the UTC day of `ms`.
    static std::string file_name_for(std::int64_t ms);

private:
    AuditLog(std::filesystem::path directory, Clock clock);
    void report(std::string const&) const;
    std::string record_line(
        std::string_view event, std::optional<std::string_view> app_id, std::string_view detail_text, std::int64_t ts);
    // With the output's lock held.
    Result<os::Appended> append_locked(std::filesystem::path const& path, std::string const& line, std::uintmax_t cap);
    struct Share;
    void count_dropped_locked(std::string const& key, Share&, std::string_view event, std::int64_t ts);
    void summarise_locked(std::string const& key, Share&, std::int64_t ts);
    void start_day_locked(std::string const& file_name, std::int64_t ts);

    std::filesystem::path m_directory;
    Clock m_clock;
    std::function<void(std::string const&)> m_report;
    // The day's file, kept open between records (writes may come from several threads).
    struct Output;
    std::unique_ptr<Output> m_output;
    // The process id as records write it (asked once: a system call per record adds up).
    std::string m_pid;
    std::atomic<std::uint64_t> m_seq { 0 };
    std::atomic<bool> m_failing { false };
};

}
