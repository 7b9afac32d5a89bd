#include "audit/audit_log.h"

#include "os/files.h"
#include "os/process.h"
#include "util/json.h"
#include "util/text.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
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

enum class RecordKind { shell, routine, other };

// What a page can cause in numbers without the user deciding anything: counted against the app's
// routine share. Everything else of an app (refusals, grants, approvals) has the other share.
constexpr std::string_view routine_events[] = { "bridge.call", "net.fetch", "dl.start", "dl.done", "dl.pause",
    "dl.cancel", "win.create", "win.set", "win.close", "hotkey.bind", "hotkey.unbind", "hotkey.fire", "svc.start",
    "svc.stop", "svc.status", "app.open", "app.close" };

RecordKind kind_of(std::string_view event, bool has_app)
{
    if (!has_app) {
        // A request with a token nobody issued names no app, yet a page sent it.
        return event == "bridge.reject" ? RecordKind::other : RecordKind::shell;
    }
    return std::ranges::find(routine_events, event) != std::end(routine_events) ? RecordKind::routine
                                                                                : RecordKind::other;
}

Json bounded_at(Json const& value, std::size_t depth)
{
    if (value.is_string()) {
        return std::string(cut_characters(value.get_ref<std::string const&>(), AuditLog::string_characters));
    }
    if (value.is_binary()) {
        return nullptr;
    }
    if (!value.is_structured()) {
        return value;
    }
    if (depth >= AuditLog::nesting_depth) {
        return nullptr;
    }
    std::size_t taken = 0;
    if (value.is_array()) {
        Json out = Json::array();
        for (auto const& item : value) {
            if (taken++ == AuditLog::container_entries) {
                break;
            }
            out.push_back(bounded_at(item, depth + 1));
        }
        return out;
    }
    Json out = Json::object();
    for (auto const& [key, item] : value.items()) {
        if (taken++ == AuditLog::container_entries) {
            break;
        }
        out.emplace(std::string(cut_characters(key, AuditLog::string_characters)), bounded_at(item, depth + 1));
    }
    return out;
}

// A detail too long even bounded keeps the plain members of its top level that fit.
std::string fitting_detail(Json const& detail, std::size_t budget)
{
    if (!detail.is_object() || budget < 2) {
        return "null";
    }
    Json kept = Json::object();
    std::string text = "{}";
    for (auto const& [key, item] : detail.items()) {
        if (item.is_structured()) {
            continue;
        }
        kept[key] = item;
        auto tried = to_compact(kept);
        if (tried.size() > budget) {
            kept.erase(key);
            continue;
        }
        text = std::move(tried);
    }
    return text;
}

}

struct AuditLog::Share {
    std::uintmax_t routine_bytes { 0 };
    std::uintmax_t other_bytes { 0 };
    // Set by the first record that did not fit: the rest of the day is counted.
    bool routine_full { false };
    bool other_full { false };
    std::map<std::string, std::uint64_t, std::less<>> dropped;
    std::uint64_t dropped_total { 0 };
    std::uint64_t summarised { 0 };
};

struct AuditLog::Output {
    std::mutex mutex;
    os::AppendFile file;
    // The day's file name the shares count for, and the shares by app id ("" for requests that
    // named no app).
    std::string day;
    std::map<std::string, Share, std::less<>> shares;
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
    if (m_output) {
        std::lock_guard lock(m_output->mutex);
        start_day_locked({}, m_clock());
    }
    m_directory = std::move(other.m_directory);
    m_clock = std::move(other.m_clock);
    m_report = std::move(other.m_report);
    m_output = std::move(other.m_output);
    m_pid = std::move(other.m_pid);
    m_seq = other.m_seq.load();
    return *this;
}

AuditLog::~AuditLog()
{
    // The counts not yet written land before the log goes.
    if (m_output) {
        std::lock_guard lock(m_output->mutex);
        start_day_locked({}, m_clock());
    }
}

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

Json AuditLog::bounded(Json const& value)
{
    return bounded_at(value, 0);
}

std::string AuditLog::record_line(
    std::string_view event, std::optional<std::string_view> app_id, std::string_view detail_text, std::int64_t ts)
{
    // The counter moves before any check, so a dropped record leaves a gap in `seq`.
    std::uint64_t seq = m_seq.fetch_add(1);
    // The record as to_compact would write it (keys in byte order).
    std::string line = "{\"app_id\":";
    line += app_id ? to_compact(Json(std::string(*app_id))) : std::string("null");
    line += ",\"detail\":";
    line += detail_text;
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
    return line;
}

void AuditLog::write(std::string_view event, std::optional<std::string_view> app_id, Json const& detail)
{
    std::int64_t ts = m_clock();
    auto const kind = kind_of(event, app_id.has_value());
    auto const name = file_name_for(ts);
    std::string const key = app_id ? std::string(*app_id) : std::string();
    auto const full
        = [&](Share& share) -> bool& { return kind == RecordKind::routine ? share.routine_full : share.other_full; };
    if (m_output && kind != RecordKind::shell) {
        // An app past its share is only counted: a flood costs no more than that.
        std::lock_guard lock(m_output->mutex);
        start_day_locked(name, ts);
        Share& share = m_output->shares[key];
        if (full(share)) {
            m_seq.fetch_add(1);
            count_dropped_locked(key, share, event, ts);
            return;
        }
    }

    Json const kept = bounded(detail);
    std::string detail_text = to_compact(kept);
    std::string line = record_line(event, app_id, detail_text, ts);
    if (line.size() > record_bytes) {
        std::size_t const frame = line.size() - detail_text.size();
        auto const fitted = fitting_detail(kept, record_bytes > frame ? record_bytes - frame : 0);
        line.replace(line.find(",\"detail\":") + 10, detail_text.size(), fitted);
    }

    auto const path = m_directory / name;
    if (!m_output) {
        (void)os::append_to_file(path, line, size_cap);
        return;
    }
    std::lock_guard lock(m_output->mutex);
    start_day_locked(name, ts);
    if (kind == RecordKind::shell) {
        (void)append_locked(path, line, size_cap);
        return;
    }
    Share& share = m_output->shares[key];
    auto& used = kind == RecordKind::routine ? share.routine_bytes : share.other_bytes;
    auto const limit = kind == RecordKind::routine ? routine_share : other_share;
    if (used + line.size() > limit) {
        full(share) = true;
        count_dropped_locked(key, share, event, ts);
        return;
    }
    // App records stop short of the cap: the rest of the day's file is the shell's (routine
    // records stop earlier than refusals).
    auto const cap = kind == RecordKind::routine ? size_cap - shell_reserve : size_cap - shell_reserve / 2;
    auto appended = append_locked(path, line, cap);
    if (!appended) {
        return;
    }
    if (*appended == os::Appended::skipped_over_cap) {
        full(share) = true;
        count_dropped_locked(key, share, event, ts);
        return;
    }
    used += line.size();
}

Result<os::Appended> AuditLog::append_locked(
    std::filesystem::path const& path, std::string const& line, std::uintmax_t cap)
{
    // Short writes are completed and a failed one is cut back, so a record lands whole or not at
    // all; the first failure of a run of them is reported.
    auto appended = m_output->file.append(path, line, cap);
    if (appended) {
        m_failing = false;
    } else if (!m_failing.exchange(true)) {
        report("审计日志写入失败: " + appended.error().message);
    }
    return appended;
}

void AuditLog::count_dropped_locked(std::string const& key, Share& share, std::string_view event, std::int64_t ts)
{
    auto counted = share.dropped.find(event);
    if (counted == share.dropped.end()) {
        counted = share.dropped.emplace(std::string(event), 0).first;
    }
    ++counted->second;
    ++share.dropped_total;
    // 1, 2, 4, …: a few records tell how far a flood went even if the shell never closes the day.
    if ((share.dropped_total & (share.dropped_total - 1)) == 0) {
        summarise_locked(key, share, ts);
    }
}

void AuditLog::summarise_locked(std::string const& key, Share& share, std::int64_t ts)
{
    Json counts = Json::object();
    for (auto const& [event, count] : share.dropped) {
        counts[event] = count;
    }
    std::string_view const day = std::string_view(m_output->day).substr(6, 8);
    Json const detail { { "counts", std::move(counts) }, { "day", std::string(day) },
        { "records", share.dropped_total } };
    auto line = record_line(
        "audit.dropped", key.empty() ? std::nullopt : std::optional<std::string_view>(key), to_compact(detail), ts);
    (void)append_locked(m_directory / file_name_for(ts), line, size_cap);
    share.summarised = share.dropped_total;
}

void AuditLog::start_day_locked(std::string const& file_name, std::int64_t ts)
{
    if (m_output->day == file_name) {
        return;
    }
    for (auto& [key, share] : m_output->shares) {
        if (share.summarised != share.dropped_total) {
            summarise_locked(key, share, ts);
        }
    }
    m_output->shares.clear();
    m_output->day = file_name;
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
