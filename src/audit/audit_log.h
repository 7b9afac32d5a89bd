#pragma once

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
class AuditLog {
public:
    static constexpr std::uintmax_t size_cap = 0xFFFFFF;
    static constexpr std::size_t retained_files = 30;

    // Creates `audit` under the Data Root and keeps the 30 newest "shell-YYYYMMDD.jsonl" files;
    // other names are left alone.
    static AuditLog open(std::filesystem::path const& data_root, Clock clock = now_ms);

    AuditLog(AuditLog&&) noexcept;
    AuditLog& operator=(AuditLog&&) noexcept;
    ~AuditLog();

    void write(std::string_view event, std::optional<std::string_view> app_id, Json const& detail);
    void set_failure_report(std::function<void(std::string const&)>);

    std::filesystem::path const& directory() const { return m_directory; }
    // "shell-YYYYMMDD.jsonl" for the UTC day of `ms`.
    static std::string file_name_for(std::int64_t ms);

private:
    AuditLog(std::filesystem::path directory, Clock clock);
    void report(std::string const&) const;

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
