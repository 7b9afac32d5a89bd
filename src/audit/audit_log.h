#pragma once

#include "util/error.h"
#include "util/time.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The append-only log of security-relevant actions: daily JSON-lines files under the Data Root's
// `audit` directory. Writing never fails visibly; a failure only loses the record.
class AuditLog {
public:
    static constexpr std::uintmax_t size_cap = 0xFFFFFF;
    static constexpr std::size_t retained_files = 30;

    // Creates `audit` under the Data Root and keeps the 30 newest "shell-*.jsonl" files.
    static AuditLog open(std::filesystem::path const& data_root, Clock clock = now_ms);

    AuditLog(AuditLog&&) noexcept;
    AuditLog& operator=(AuditLog&&) noexcept;

    void write(std::string_view event, std::optional<std::string_view> app_id, Json const& detail);

    std::filesystem::path const& directory() const { return m_directory; }
    // "shell-YYYYMMDD.jsonl" for the UTC day of `ms`.
    static std::string file_name_for(std::int64_t ms);

private:
    AuditLog(std::filesystem::path directory, Clock clock);

    std::filesystem::path m_directory;
    Clock m_clock;
    std::atomic<std::uint64_t> m_seq { 0 };
};

}
