#pragma once

#include "db/database.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel {

// The schema version this build writes and understands.
inline constexpr std::int64_t current_schema_version = 4;

// One script that creates every table and index of the current version that is still missing.
// On an empty file it builds the whole schema; on an older file it only adds what is new.
std::string_view schema_creation_script();

// `PRAGMA user_version` of the connection's database, or none when it cannot be read.
std::optional<std::int64_t> read_user_version(Database& db);

// Whether `table` has a column named `column` (exact comparison). `table` must be one of the
// shell's own table names: anything else is refused rather than spliced into the pragma.
Result<bool> has_column(Database& db, std::string_view table, std::string_view column);

// Brings the database to the current version inside one immediate transaction. A file at the
// current version or newer is left untouched. A failure while changing the schema is rolled back
// and reported as "迁移 shell.db 失败（已回滚）" caused by the database error; a failure to start or
// commit the transaction, or to set the version, is the database error itself.
Result<void> migrate(Database& db);

}
