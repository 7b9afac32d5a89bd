#include "db/backup.h"

#include "db/database.h"
#include "db/schema.h"

#include <system_error>

namespace nimbrel {

namespace {

std::int64_t version_for_backup(std::filesystem::path const& db_path)
{
    auto db = Database::open(db_path, OpenMode::read_only);
    if (!db) {
        return 0;
    }
    return read_user_version(*db).value_or(0);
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
    outcome.version = version_for_backup(db_path);
    if (outcome.version >= current_schema_version) {
        return outcome;
    }
    outcome.backup_path = backup_path_for(db_path, outcome.version);
    std::filesystem::copy_file(db_path, outcome.backup_path, std::filesystem::copy_options::overwrite_existing, ec);
    std::uintmax_t bytes = 0;
    if (!ec) {
        bytes = std::filesystem::file_size(outcome.backup_path, ec);
    }
    if (ec) {
        outcome.kind = BackupOutcome::Kind::failed;
        outcome.line = "备份 shell.db 失败（继续迁移）：" + ec.message();
        return outcome;
    }
    outcome.kind = BackupOutcome::Kind::copied;
    outcome.bytes = bytes;
    outcome.line = "已备份 shell.db（v" + std::to_string(outcome.version) + "，" + std::to_string(bytes) + " 字节）→ "
        + outcome.backup_path.string();
    return outcome;
}

}
