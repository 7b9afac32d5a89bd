#include "audit/audit_log.h"

#include "util/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace nimbrel {

namespace fs = std::filesystem;

AuditLog::AuditLog(fs::path directory, Clock clock)
    : m_directory(std::move(directory))
    , m_clock(std::move(clock))
{
}

AuditLog::AuditLog(AuditLog&& other) noexcept
    : m_directory(std::move(other.m_directory))
    , m_clock(std::move(other.m_clock))
    , m_seq(other.m_seq.load())
{
}

AuditLog& AuditLog::operator=(AuditLog&& other) noexcept
{
    m_directory = std::move(other.m_directory);
    m_clock = std::move(other.m_clock);
    m_seq = other.m_seq.load();
    return *this;
}

AuditLog AuditLog::open(fs::path const& data_root, Clock clock)
{
    auto directory = data_root / "audit";
    std::error_code ec;
    fs::create_directories(directory, ec);

    std::vector<fs::path> files;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        auto const& path = it->path();
        if (path.extension() == ".jsonl" && path.filename().string().starts_with("shell-")) {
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

    Json record = {
        { "app_id", app_id ? Json(std::string(*app_id)) : Json(nullptr) },
        { "detail", detail },
        { "event", std::string(event) },
        { "pid", static_cast<std::uint64_t>(::getpid()) },
        { "seq", seq },
        { "ts", ts },
    };
    std::string line = to_compact(record);
    line += '\n';

    auto path = m_directory / file_name_for(ts);
    struct stat info { };
    if (::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > size_cap) {
        return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // One write per record: with O_APPEND the line lands whole at the end of the file.
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}
