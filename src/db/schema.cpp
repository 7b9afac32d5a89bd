/*
 * Builds the shell.db schema and upgrades older files in place. `migrate` reads the stored
 * version, opens an immediate transaction, runs the creation script for missing tables and then
 * adds the columns that older tables lack, and finally stamps the new version before committing.
 * Each change is guarded by an existence check, so a brand new file and an old one take the same
 * path. The version is written in the same transaction as the tables, so a rollback undoes both
 * together.
 */
#include "db/schema.h"

#include <array>
#include <string>

namespace nimbrel {

namespace {

// IF NOT EXISTS skips a table that is already there, whatever its columns, so a column added here
// also needs an entry in `version_steps`. The script runs before those steps, so an index in it
// must not name a column that an older file may still lack. `window_prefs` has no foreign key to
// apps, so its rows have to be deleted explicitly. `grant_id` in media_handles and downloads is
// not a foreign key either, so those rows outlive a deleted grant.
constexpr std::string_view creation_script = R"sql(
CREATE TABLE IF NOT EXISTS apps (
  app_id TEXT PRIMARY KEY,
  origin TEXT NOT NULL,
  start_url TEXT NOT NULL,
  name TEXT NOT NULL,
  icon_path TEXT,
  manifest_snapshot TEXT NOT NULL,
  manifest_hash TEXT NOT NULL,
  declared_perms TEXT NOT NULL,
  declared_hosts TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS perm_grants (
  app_id TEXT NOT NULL,
  perm TEXT NOT NULL,
  PRIMARY KEY (app_id, perm),
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS dir_grants (
  grant_id TEXT PRIMARY KEY,
  app_id TEXT NOT NULL,
  label TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  mode TEXT NOT NULL,
  source TEXT NOT NULL,
  root_kind TEXT NOT NULL DEFAULT 'data_root',
  host_root TEXT,
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS window_prefs (
  app_id TEXT PRIMARY KEY,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  x INTEGER,
  y INTEGER,
  topmost INTEGER NOT NULL DEFAULT 0,
  frameless INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS media_handles (
  media_id TEXT PRIMARY KEY,
  app_id TEXT NOT NULL,
  grant_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_media_app ON media_handles(app_id, created_at);
CREATE TABLE IF NOT EXISTS overlay_prefs (
  app_id TEXT NOT NULL,
  name TEXT NOT NULL,
  x INTEGER,
  y INTEGER,
  width INTEGER NOT NULL DEFAULT 480,
  height INTEGER NOT NULL DEFAULT 160,
  topmost INTEGER NOT NULL DEFAULT 0,
  click_through INTEGER NOT NULL DEFAULT 0,
  visible INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (app_id, name),
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS hotkey_bindings (
  binding_id TEXT PRIMARY KEY,
  app_id TEXT NOT NULL,
  accelerator TEXT NOT NULL,
  action TEXT NOT NULL,
  title TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_hotkey_app_acc ON hotkey_bindings(app_id, accelerator);
CREATE TABLE IF NOT EXISTS net_hosts (
  app_id TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  scheme TEXT NOT NULL,
  approved_at INTEGER NOT NULL,
  PRIMARY KEY (app_id, host, port, scheme),
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS downloads (
  download_id TEXT PRIMARY KEY,
  app_id TEXT NOT NULL,
  grant_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  tmp_rel TEXT,
  url_host TEXT NOT NULL,
  url_path TEXT NOT NULL,
  status TEXT NOT NULL,
  kind TEXT,
  mime TEXT,
  size INTEGER,
  sha256 TEXT,
  error TEXT,
  resume_from INTEGER NOT NULL DEFAULT 0,
  total_size INTEGER,
  etag TEXT,
  last_modified TEXT,
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_downloads_app ON downloads(app_id, created_at DESC);
CREATE TABLE IF NOT EXISTS net_types (
  app_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  approved_at INTEGER NOT NULL,
  PRIMARY KEY (app_id, kind),
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS svc_approvals (
  app_id TEXT NOT NULL,
  service_id TEXT NOT NULL,
  spec_hash TEXT NOT NULL,
  approved_at INTEGER NOT NULL,
  PRIMARY KEY (app_id, service_id),
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE
);
)sql";

// The names `has_column` accepts. A table added to the script must be listed here, and the array
// size raised, before a version step can refer to it.
constexpr std::array<std::string_view, 12> table_names {
    "apps",
    "perm_grants",
    "dir_grants",
    "window_prefs",
    "meta",
    "media_handles",
    "overlay_prefs",
    "hotkey_bindings",
    "net_hosts",
    "downloads",
    "net_types",
    "svc_approvals",
};

// `table` and `column` are what gets looked up, and `statement` must add exactly that column. If
// they disagreed, the check would answer for another column and the ALTER could be skipped or fail
// on a duplicate. SQLite also demands a non-null default when a NOT NULL column is added, since
// existing rows need a value.
struct ColumnAddition {
    std::string_view table;
    std::string_view column;
    std::string_view statement;
};

// Columns added after a table first appeared, with the version that introduced them. Each is added
// only when missing, so a table that the creation script has just made complete is left alone.
struct VersionStep {
    // The highest stored version that still needs this step; files above it skip the step.
    std::int64_t up_to_version;
    std::array<ColumnAddition, 4> additions;
    // How many entries of `additions` are filled. The rest are empty views that must not be run as
    // statements, and a step with more than four columns needs a larger array.
    std::size_t count;
};

// A file at version 1 skips the first step (1 > 0) but runs the second and third, gaining
// `declared_hosts` and the four download columns. A file at version 3 skips all three and gets
// only what the creation script adds.
constexpr std::array<VersionStep, 3> version_steps { {
    { 0,
        { {
            { "dir_grants", "root_kind",
                "ALTER TABLE dir_grants ADD COLUMN root_kind TEXT NOT NULL DEFAULT 'data_root'" },
            { "dir_grants", "host_root", "ALTER TABLE dir_grants ADD COLUMN host_root TEXT" },
        } },
        2 },
    { 1,
        { {
            { "apps", "declared_hosts", "ALTER TABLE apps ADD COLUMN declared_hosts TEXT NOT NULL DEFAULT '[]'" },
        } },
        1 },
    { 2,
        { {
            { "downloads", "resume_from", "ALTER TABLE downloads ADD COLUMN resume_from INTEGER NOT NULL DEFAULT 0" },
            { "downloads", "total_size", "ALTER TABLE downloads ADD COLUMN total_size INTEGER" },
            { "downloads", "etag", "ALTER TABLE downloads ADD COLUMN etag TEXT" },
            { "downloads", "last_modified", "ALTER TABLE downloads ADD COLUMN last_modified TEXT" },
        } },
        4 },
} };

// Must run inside the caller's transaction: it returns at the first error and leaves the undoing
// to `migrate`.
Result<void> upgrade_schema(Database& db, std::int64_t version)
{
    // Tables come first so that the steps below find each table they alter. A file that had no
    // downloads table gets a complete one here, and the four column checks for it then find
    // nothing to add.
    TRY(db.exec(creation_script));
    for (auto const& step : version_steps) {
        if (version > step.up_to_version) {
            continue;
        }
        for (std::size_t i = 0; i < step.count; ++i) {
            auto const& addition = step.additions[i];
            if (!TRY(has_column(db, addition.table, addition.column))) {
                TRY(db.exec(addition.statement));
            }
        }
    }
    return {};
}

// Leaves no transaction open behind a failure, so the connection stays usable for whoever holds it.
void abandon_transaction(Database& db)
{
    (void)db.exec("ROLLBACK;");
}

}

std::string_view schema_creation_script()
{
    return creation_script;
}

// A failed prepare, a failed step and a missing row all give none, so the caller cannot tell them
// apart.
std::optional<std::int64_t> read_user_version(Database& db)
{
    auto statement = db.prepare("PRAGMA user_version;");
    if (!statement) {
        return std::nullopt;
    }
    auto row = statement->step();
    // The first test catches a database error, the second a result without a row.
    if (!row || !*row) {
        return std::nullopt;
    }
    return statement->int64(0);
}

Result<bool> has_column(Database& db, std::string_view table, std::string_view column)
{
    bool known = false;
    for (auto name : table_names) {
        known = known || name == table;
    }
    if (!known) {
        return Error::invalid("unknown table: " + std::string(table));
    }
    auto statement = TRY(db.prepare("PRAGMA table_info(" + std::string(table) + ")"));
    while (TRY(statement.step())) {
        // table_info rows: cid, name, type, notnull, dflt_value, pk.
        if (statement.text(1) == column) {
            return true;
        }
    }
    // A listed table that does not exist in the file also ends here, because table_info then
    // returns no rows.
    return false;
}

Result<void> migrate(Database& db)
{
    // An unreadable version counts as -1, which is below every step, so the full upgrade is
    // attempted and a broken database reports its own error from there.
    auto version = read_user_version(db).value_or(-1);
    if (version >= current_schema_version) {
        return {};
    }
    // IMMEDIATE takes the write lock at once, so a competing writer makes this line fail rather
    // than a statement halfway through the upgrade. Nothing is open yet if it fails, hence no
    // rollback.
    TRY(db.exec("BEGIN IMMEDIATE;"));
    if (auto upgraded = upgrade_schema(db, version); !upgraded) {
        abandon_transaction(db);
        return Error::wrap("迁移 shell.db 失败（已回滚）", std::move(upgraded.error()));
    }
    // The number is written out in the SQL and must be raised together with
    // `current_schema_version`. If it stayed behind, each start would find an old version and run
    // the upgrade again.
    if (auto set = db.exec("PRAGMA user_version = 4;"); !set) {
        abandon_transaction(db);
        return std::move(set.error());
    }
    // SQLite can leave the transaction open when a commit fails, for example when the database is
    // busy, so this path rolls back as well.
    if (auto committed = db.exec("COMMIT;"); !committed) {
        abandon_transaction(db);
        return std::move(committed.error());
    }
    return {};
}

}
