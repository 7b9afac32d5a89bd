#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace nimbrel {

// What the copy of `shell.db` taken before a migration came to. `line` is the text start-up
// writes to standard error (without the trailing "\n"); it is empty when nothing was attempted.
struct BackupOutcome {
    enum class Kind {
        not_needed, // no file, or already at the current version (or newer)
        copied,
        failed, // the copy failed; the migration goes ahead anyway
    };
    Kind kind { Kind::not_needed };
    std::int64_t version { 0 };
    std::filesystem::path backup_path;
    std::uintmax_t bytes { 0 };
    std::string line;
};

// The backup name for a database at `version`: "shell.db" becomes "shell.db.bak-v" + version, in
// the same directory.
std::filesystem::path backup_path_for(std::filesystem::path const& db_path, std::int64_t version);

// Copies an existing database that is older than the current schema, byte for byte, next to itself
// (replacing an earlier backup of that version). The version is read over a read-only connection
// that waits out another process's lock and is closed again before this returns. An unreadable
// file counts as version 0, but its copy never replaces an existing backup: it takes the first
// free name "shell.db.bak-v0.N" instead. A copy that fails part way leaves no file behind.
BackupOutcome backup_before_migration(std::filesystem::path const& db_path);

}
