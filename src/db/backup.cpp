#include "db/backup.h"

#include "db/database.h"
#include "db/schema.h"
#include "os/files.h"

#include <system_error>

namespace nimbrel {

namespace {

// As long as the store itself waits for another connection's lock.
constexpr int busy_wait_ms = 2000;
// Unique names tried beside an existing backup before giving up.
constexpr int unique_name_attempts = 1000;

// The version, or none when the file cannot be read as a database. A lock another process holds
// is waited for first, so a busy file is not mistaken for an unreadable one.
std::optional<std::int64_t> readable_version(std::filesystem::path const& db_path)
{
    auto db = Database::open(db_path, OpenMode::read_only);
    if (!db || !db->set_busy_timeout(busy_wait_ms)) {
        return std::nullopt;
    }
    auto version = read_user_version(*db);
    if (!version) {
        return std::nullopt;
    }
    return *version;
}

}

std::filesystem::path backup_path_for(std::filesystem::path const& db_path, std::int64_t version)
{
    auto path = db_path;
    path.replace_extension("db.bak-v" + std::to_string(version));
    return path;
}

BackupOutcome backup_before_migration(std::filesystem::path const& db_path)
{
    BackupOutcome outcome;
    std::error_code ec;
    if (!std::filesystem::exists(db_path, ec)) {
        return outcome;
    }
    auto const version = readable_version(db_path);
    outcome.version = version.value_or(0);
    if (outcome.version >= current_schema_version) {
        return outcome;
    }
    outcome.backup_path = backup_path_for(db_path, outcome.version);
    Result<std::uintmax_t> copied = Error::io("");
    if (version) {
        copied = os::copy_file_atomically(db_path, outcome.backup_path, os::Replace::yes);
    } else {
        // A file whose version could not be read may be damaged or half-written: its copy never
        // replaces a backup taken earlier, which may be the last good one. It goes beside it.
        auto const first = outcome.backup_path;
        for (int attempt = 1;; ++attempt) {
            if (!std::filesystem::exists(std::filesystem::symlink_status(outcome.backup_path, ec))) {
                copied = os::copy_file_atomically(db_path, outcome.backup_path, os::Replace::no);
                if (copied || copied.error().code != ErrorCode::eexist) {
                    break;
                }
            }
            if (attempt > unique_name_attempts) {
                copied = Error::io(outcome.backup_path.string() + ": 没有可用的备份文件名");
                break;
            }
            outcome.backup_path = first;
            outcome.backup_path += "." + std::to_string(attempt);
        }
    }
    if (!copied) {
        outcome.kind = BackupOutcome::Kind::failed;
        outcome.line = "备份 shell.db 失败（继续迁移）：" + copied.error().message;
        return outcome;
    }
    outcome.kind = BackupOutcome::Kind::copied;
    outcome.bytes = *copied;
    outcome.line = "已备份 shell.db（v" + std::to_string(outcome.version) + "，" + std::to_string(outcome.bytes)
        + " 字节）→ " + outcome.backup_path.string();
    return outcome;
}

}
