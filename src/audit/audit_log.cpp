#include "audit/audit_log.h"

#include "os/files.h"
#include "os/process.h"
#include "util/json.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "shell-YYYYMMDD.jsonl" with a date that exists: the only names the log writes, so the only ones
// retention may delete.
bool is_audit_file_name(std::string_view name)
{
    constexpr std::string_view prefix = "shell-";
    constexpr std::string_view suffix = ".jsonl";
    if (name.size() != prefix.size() + 8 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    auto const digits = name.substr(prefix.size(), 8);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (char c : digits.substr(at, length)) {
            value = value * 10 + (c - '0');
        }
        return value;
    };
    int const year = number(0, 4);
    int const month = number(4, 2);
    int const day = number(6, 2);
    constexpr int month_days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (month < 1 || month > 12 || day < 1) {
        return false;
    }
    int const last = month_days[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
    return day <= last;
}

}

struct AuditLog::Output {
    std::mutex mutex;
    os::AppendFile file;
};

AuditLog::AuditLog(fs::path directory, Clock clock)
    : m_directory(std::move(directory))
    , m_clock(std::move(clock))
    , m_output(std::make_unique<Output>())
    , m_pid(std::to_string(os::process_id()))
{
}

AuditLog::AuditLog(AuditLog&& other) noexcept
    : m_directory(std::move(other.m_directory))
    , m_clock(std::move(other.m_clock))
    , m_report(std::move(other.m_report))
    , m_output(std::move(other.m_output))
    , m_pid(std::move(other.m_pid))
    , m_seq(other.m_seq.load())
{
}

AuditLog& AuditLog::operator=(AuditLog&& other) noexcept
{
    m_directory = std::move(other.m_directory);
    m_clock = std::move(other.m_clock);
    m_report = std::move(other.m_report);
    m_output = std::move(other.m_output);
    m_pid = std::move(other.m_pid);
    m_seq = other.m_seq.load();
    return *this;
}

AuditLog::~AuditLog() = default;

AuditLog AuditLog::open(fs::path const& data_root, Clock clock)
{
    auto directory = data_root / "audit";
    (void)os::create_private_directories(directory);

    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        auto const& path = it->path();
        if (is_audit_file_name(path.filename().string())) {
            files.push_back(path);
        }
    }
    if (!ec && files.size() > retained_files) {
        std::ranges::sort(files);
        for (std::size_t i = 0; i + retained_files < files.size(); ++i) {
            std::error_code ignored;
            fs::remove(files[i], ignored);
        }
    }
    return AuditLog(std::move(directory), std::move(clock));
}

std::string AuditLog::file_name_for(std::int64_t ms)
{
    auto date = utc_date(ms);
    char name[32];
    std::snprintf(name, sizeof name, "shell-%04d%02u%02u.jsonl", date.year, date.month, date.day);
    return name;
}

void AuditLog::write(std::string_view event, std::optional<std::string_view> app_id, Json const& detail)
{
    std::int64_t ts = m_clock();
    // The counter moves before any check, so a dropped record leaves a gap in `seq`.
    std::uint64_t seq = m_seq.fetch_add(1);

    // The record as to_compact would write it (keys in byte order), without copying `detail`.
    std::string line = "{\"app_id\":";
    line += app_id ? to_compact(Json(std::string(*app_id))) : std::string("null");
    line += ",\"detail\":";
    line += to_compact(detail);
    line += ",\"event\":";
    line += to_compact(Json(std::string(event)));
    line += ",\"pid\":";
    line += m_pid;
    line += ",\"seq\":";
    line += std::to_string(seq);
    line += ",\"ts\":";
    line += std::to_string(ts);
    line += '}';
    line += '\n';

    auto path = m_directory / file_name_for(ts);
    // Short writes are completed and a failed one is cut back, so a record lands whole or not at
    // all; the first failure of a run of them is reported.
    auto appended = [&]() -> Result<os::Appended> {
        if (!m_output) {
            return os::append_to_file(path, line, size_cap);
        }
        std::lock_guard lock(m_output->mutex);
        return m_output->file.append(path, line, size_cap);
    }();
    if (appended) {
        m_failing = false;
        return;
    }
    if (!m_failing.exchange(true)) {
        report("审计日志写入失败: " + appended.error().message);
    }
}

void AuditLog::set_failure_report(std::function<void(std::string const&)> report)
{
    m_report = std::move(report);
}

void AuditLog::report(std::string const& text) const
{
    if (m_report) {
        m_report(text);
    } else {
        std::cerr << text << '\n';
    }
}

}
