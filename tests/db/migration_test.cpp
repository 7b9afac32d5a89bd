/*
 * Checks how an existing shell.db is backed up and brought to schema version 4. A test usually
 * writes the file through a raw connection, from one of the schema scripts below or with
 * deliberately wrong content, closes it, and then calls backup_before_migration, start_up or both.
 * Where both are used the backup comes first, because it has to see the file before it changes.
 * The result is read back through a new raw connection or a store. The Backup tests do not
 * migrate; they look at the outcome, its message line and the files in the directory.
 */
#include "db/backup.h"
#include "db/schema.h"
#include "db/store.h"
#include "db_fixture.h"
#include "support/platform_cases.h"
#include "support/resource_limit.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nimbrel {
namespace {

using db_testing::all_indexes;
using db_testing::all_tables;
using db_testing::columns_of;
using db_testing::exec;
using db_testing::names_of;
using db_testing::raw;
using db_testing::scalar;
using testing_support::read_file;
using testing_support::ResourceLimit;
using testing_support::TempDir;
using testing_support::write_file;

// The tables as the first release created them.
constexpr std::string_view v0_schema = R"sql(
CREATE TABLE apps (app_id TEXT PRIMARY KEY, origin TEXT NOT NULL, start_url TEXT NOT NULL, name TEXT NOT NULL,
  icon_path TEXT, manifest_snapshot TEXT NOT NULL, manifest_hash TEXT NOT NULL, declared_perms TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE perm_grants (app_id TEXT NOT NULL, perm TEXT NOT NULL, PRIMARY KEY (app_id, perm),
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE);
CREATE TABLE dir_grants (grant_id TEXT PRIMARY KEY, app_id TEXT NOT NULL, label TEXT NOT NULL,
  rel_path TEXT NOT NULL, mode TEXT NOT NULL, source TEXT NOT NULL,
  FOREIGN KEY (app_id) REFERENCES apps(app_id) ON DELETE CASCADE);
CREATE TABLE window_prefs (app_id TEXT PRIMARY KEY, width INTEGER NOT NULL, height INTEGER NOT NULL, x INTEGER,
  y INTEGER, topmost INTEGER NOT NULL DEFAULT 0, frameless INTEGER NOT NULL DEFAULT 0);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO apps VALUES ('a1', 'https://a.example', 'https://a.example/', 'A', NULL, '{}', 'h', '["fs.own"]', 5);
INSERT INTO perm_grants VALUES ('a1', 'fs.own');
INSERT INTO dir_grants VALUES ('g1', 'a1', 'a1', 'apps/a1/data', 'rw', 'own');
INSERT INTO window_prefs VALUES ('a1', 800, 600, NULL, NULL, 1, 0);
INSERT INTO meta VALUES ('k', 'v');
)sql";

// A version-2 file: downloads already has etag (as some builds wrote it) but none of the other
// columns of version 3. Its dir_grants lacks host_root on purpose: a version-2 file is not
// examined for version-0 columns, so the gap must survive the migration.
constexpr std::string_view v2_schema = R"sql(
CREATE TABLE apps (app_id TEXT PRIMARY KEY, origin TEXT NOT NULL, start_url TEXT NOT NULL, name TEXT NOT NULL,
  icon_path TEXT, manifest_snapshot TEXT NOT NULL, manifest_hash TEXT NOT NULL, declared_perms TEXT NOT NULL,
  declared_hosts TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL);
CREATE TABLE dir_grants (grant_id TEXT PRIMARY KEY, app_id TEXT NOT NULL, label TEXT NOT NULL,
  rel_path TEXT NOT NULL, mode TEXT NOT NULL, source TEXT NOT NULL, root_kind TEXT NOT NULL DEFAULT 'data_root');
CREATE TABLE downloads (download_id TEXT PRIMARY KEY, app_id TEXT NOT NULL, grant_id TEXT NOT NULL,
  rel_path TEXT NOT NULL, tmp_rel TEXT, url_host TEXT NOT NULL, url_path TEXT NOT NULL, status TEXT NOT NULL,
  kind TEXT, mime TEXT, size INTEGER, sha256 TEXT, error TEXT, etag TEXT, created_at INTEGER NOT NULL,
  finished_at INTEGER);
INSERT INTO apps VALUES ('a1', 'https://a.example', 'https://a.example/', 'A', NULL, '{}', 'h', '[]', '["x.example"]', 5);
INSERT INTO downloads (download_id, app_id, grant_id, rel_path, url_host, url_path, status, etag, created_at)
  VALUES ('d1', 'a1', 'g1', 'f.bin', 'x.example', '/f.bin', 'done', '"e1"', 7);
PRAGMA user_version = 2;
)sql";

// A version-1 file: dir_grants is complete, apps still lacks declared_hosts.
constexpr std::string_view v1_schema = R"sql(
CREATE TABLE apps (app_id TEXT PRIMARY KEY, origin TEXT NOT NULL, start_url TEXT NOT NULL, name TEXT NOT NULL,
  icon_path TEXT, manifest_snapshot TEXT NOT NULL, manifest_hash TEXT NOT NULL, declared_perms TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE dir_grants (grant_id TEXT PRIMARY KEY, app_id TEXT NOT NULL, label TEXT NOT NULL,
  rel_path TEXT NOT NULL, mode TEXT NOT NULL, source TEXT NOT NULL, root_kind TEXT NOT NULL DEFAULT 'data_root',
  host_root TEXT);
INSERT INTO apps VALUES ('a1', 'https://a.example', 'https://a.example/', 'A', NULL, '{}', 'h', '["fs.own"]', 5);
INSERT INTO dir_grants VALUES ('g1', 'a1', 'a1', 'apps/a1/data', 'rw', 'own', 'data_root', NULL);
PRAGMA user_version = 1;
)sql";

// A version-3 file: every column of its tables, none of the tables that came later.
constexpr std::string_view v3_schema = R"sql(
CREATE TABLE apps (app_id TEXT PRIMARY KEY, origin TEXT NOT NULL, start_url TEXT NOT NULL, name TEXT NOT NULL,
  icon_path TEXT, manifest_snapshot TEXT NOT NULL, manifest_hash TEXT NOT NULL, declared_perms TEXT NOT NULL,
  declared_hosts TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL);
CREATE TABLE dir_grants (grant_id TEXT PRIMARY KEY, app_id TEXT NOT NULL, label TEXT NOT NULL,
  rel_path TEXT NOT NULL, mode TEXT NOT NULL, source TEXT NOT NULL, root_kind TEXT NOT NULL DEFAULT 'data_root',
  host_root TEXT);
CREATE TABLE downloads (download_id TEXT PRIMARY KEY, app_id TEXT NOT NULL, grant_id TEXT NOT NULL,
  rel_path TEXT NOT NULL, tmp_rel TEXT, url_host TEXT NOT NULL, url_path TEXT NOT NULL, status TEXT NOT NULL,
  kind TEXT, mime TEXT, size INTEGER, sha256 TEXT, error TEXT, resume_from INTEGER NOT NULL DEFAULT 0,
  total_size INTEGER, etag TEXT, last_modified TEXT, created_at INTEGER NOT NULL, finished_at INTEGER);
INSERT INTO apps VALUES ('a1', 'https://a.example', 'https://a.example/', 'A', NULL, '{}', 'h', '[]', '["y.example"]', 5);
INSERT INTO downloads (download_id, app_id, grant_id, rel_path, url_host, url_path, status, resume_from, created_at)
  VALUES ('d1', 'a1', 'g1', 'f.bin', 'y.example', '/f.bin', 'paused', 42, 7);
PRAGMA user_version = 3;
)sql";

// Gives each test a directory of its own. db_path is built from root, so root has to stay declared
// first. The file does not exist until a test or start_up creates it.
class Migration : public ::testing::Test {
protected:
    TempDir root;
    std::filesystem::path db_path = root / "shell.db";

    // Opens the store, migrates it and passes on whichever error comes first. The store is closed
    // on return, so a test can read or replace the file afterwards.
    Result<void> start_up()
    {
        auto store = open_store(db_path);
        if (!store) {
            return store.error();
        }
        return migrate(store->database());
    }
};

// A missing file and a zero-length one must both end as a complete version-4 database, since
// SQLite treats an empty file as a new database with user_version 0.
TEST_F(Migration, MissingAndEmptyFilesGetTheWholeSchema)
{
    for (bool empty_file : { false, true }) {
        std::filesystem::remove(db_path);
        if (empty_file) {
            write_file(db_path, "");
        }
        auto backup = backup_before_migration(db_path);
        ASSERT_TRUE(start_up());

        auto db = raw(db_path);
        EXPECT_EQ(read_user_version(db), 4);
        EXPECT_EQ(names_of(db, "table"), all_tables);
        EXPECT_EQ(names_of(db, "index"), all_indexes);
        // With no file there is nothing to copy, so the outcome is not_needed, with an empty line
        // and no bak-v0. For the zero-length file the backup outcome is left unchecked.
        if (!empty_file) {
            EXPECT_EQ(backup.kind, BackupOutcome::Kind::not_needed);
            EXPECT_EQ(backup.line, "");
            EXPECT_FALSE(std::filesystem::exists(root / "shell.db.bak-v0"));
        }
    }
}

TEST_F(Migration, CreatedSchemaHasEveryColumnInOrder)
{
    ASSERT_TRUE(start_up());
    auto db = raw(db_path);
    // Ordering by cid gives the position in the table, which columns_of loses by returning a set.
    auto s = db.prepare("SELECT name FROM pragma_table_info('downloads') ORDER BY cid");
    ASSERT_TRUE(s);
    std::vector<std::string> columns;
    while (*s->step()) {
        columns.push_back(s->text(0));
    }
    std::vector<std::string> expected { "download_id", "app_id", "grant_id", "rel_path", "tmp_rel", "url_host",
        "url_path", "status", "kind", "mime", "size", "sha256", "error", "resume_from", "total_size", "etag",
        "last_modified", "created_at", "finished_at" };
    EXPECT_EQ(columns, expected);
    // The declared defaults are those of the schema, not of the operations.
    exec(db,
        "INSERT INTO apps (app_id, origin, start_url, name, manifest_snapshot, manifest_hash, declared_perms, "
        "created_at) VALUES ('a', 'o', 's', 'n', '{}', 'h', '[]', 1)");
    exec(db, "INSERT INTO overlay_prefs (app_id, name) VALUES ('a', 'hud')");
    // One number checks both defaults: 480 * 1000 + 160 = 480160, so width is 480 and height is
    // 160.
    EXPECT_EQ(scalar(db, "SELECT width * 1000 + height FROM overlay_prefs"), 480'160);
    EXPECT_EQ(scalar(db, "SELECT visible FROM overlay_prefs"), 1);
}

TEST_F(Migration, VersionZeroGainsColumnsAndTablesAndKeepsRows)
{
    {
        // The inner scope closes this connection before the backup, so the file is copied with no
        // writer left open.
        auto db = raw(db_path);
        exec(db, v0_schema);
    }
    auto backup = backup_before_migration(db_path);
    // v0_schema sets no user_version, so the file counts as version 0 and its copy is named
    // bak-v0.
    EXPECT_EQ(backup.kind, BackupOutcome::Kind::copied);
    EXPECT_TRUE(std::filesystem::exists(root / "shell.db.bak-v0"));
    ASSERT_TRUE(start_up());

    auto db = raw(db_path);
    EXPECT_EQ(read_user_version(db), 4);
    EXPECT_EQ(names_of(db, "table"), all_tables);
    EXPECT_EQ(names_of(db, "index"), all_indexes);
    // The grant row is older than both columns: root_kind takes its default, and host_root stays
    // NULL. The IS NULL is evaluated by SQLite, so boolean(1) reads a plain 0 or 1.
    auto s = db.prepare("SELECT root_kind, host_root IS NULL FROM dir_grants WHERE grant_id = 'g1'");
    ASSERT_TRUE(s && *s->step());
    EXPECT_EQ(s->text(0), "data_root");
    EXPECT_TRUE(s->boolean(1));
    auto app = open_store(db_path)->get_app("a1");
    ASSERT_TRUE(app && *app);
    EXPECT_EQ((*app)->declared_perms, std::vector<std::string> { "fs.own" });
    EXPECT_TRUE((*app)->declared_hosts.empty());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM window_prefs"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meta"), 1);
}

// SQLite rejects adding a column that exists, so the migration has to test each one instead of
// adding all four. Row d1 shows both cases: etag keeps its value, while resume_from starts at 0
// and total_size and last_modified are empty.
TEST_F(Migration, VersionTwoGainsOnlyTheMissingDownloadColumns)
{
    {
        auto db = raw(db_path);
        exec(db, v2_schema);
    }
    ASSERT_TRUE(start_up());

    auto db = raw(db_path);
    EXPECT_EQ(read_user_version(db), 4);
    auto tables = names_of(db, "table");
    EXPECT_TRUE(tables.contains("net_types"));
    EXPECT_TRUE(tables.contains("svc_approvals"));
    auto downloads = columns_of(db, "downloads");
    for (auto column : { "resume_from", "total_size", "etag", "last_modified" }) {
        EXPECT_TRUE(downloads.contains(column)) << column;
    }
    EXPECT_FALSE(columns_of(db, "dir_grants").contains("host_root"));
    auto record = open_store(db_path)->get_download("d1");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->etag, "\"e1\"");
    EXPECT_EQ((*record)->resume_from, 0);
    EXPECT_EQ((*record)->total_size, std::nullopt);
    EXPECT_EQ((*record)->last_modified, std::nullopt);
}

// Version 1 has no downloads table, so it is created whole; version 2 has the table but lacks
// three columns; version 3 has them all. declared_hosts is an empty list for version 1, where the
// column is new, and the stored host for the other two.
TEST_F(Migration, EveryOlderVersionIsBackedUpAndReachesTheCurrentSchema)
{
    struct Case {
        int version;
        std::string_view schema;
        std::vector<std::string> declared_hosts;
    };
    Case const cases[] = {
        { 1, v1_schema, {} },
        { 2, v2_schema, { "x.example" } },
        { 3, v3_schema, { "y.example" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.version);
        // Removes the database and the backup of the previous pass, so a copy found later belongs
        // to this version.
        for (auto const& entry : std::filesystem::directory_iterator(root.path())) {
            std::filesystem::remove(entry.path());
        }
        {
            auto db = raw(db_path);
            exec(db, c.schema);
        }
        auto const original = read_file(db_path);
        auto backup = backup_before_migration(db_path);
        EXPECT_EQ(backup.kind, BackupOutcome::Kind::copied);
        EXPECT_EQ(backup.version, c.version);
        EXPECT_EQ(read_file(backup_path_for(db_path, c.version)), original);
        ASSERT_TRUE(start_up());

        auto db = raw(db_path);
        EXPECT_EQ(read_user_version(db), 4);
        EXPECT_EQ(names_of(db, "table"), all_tables);
        EXPECT_EQ(names_of(db, "index"), all_indexes);
        EXPECT_TRUE(columns_of(db, "apps").contains("declared_hosts"));
        auto downloads = columns_of(db, "downloads");
        for (auto column : { "resume_from", "total_size", "etag", "last_modified" }) {
            EXPECT_TRUE(downloads.contains(column)) << column;
        }
        auto app = open_store(db_path)->get_app("a1");
        ASSERT_TRUE(app && *app);
        EXPECT_EQ((*app)->declared_hosts, c.declared_hosts);
    }
    // The last pass leaves the version-3 file in place, so d1 is the row that v3_schema inserted
    // with resume_from 42. A migration that added the column afresh would show the default 0.
    auto download = open_store(db_path)->get_download("d1");
    ASSERT_TRUE(download && *download);
    EXPECT_EQ((*download)->resume_from, 42) << "a version-3 row keeps its values";
}

// 4 is the current version and 7 stands for a later schema. Both are read and reported in the
// outcome, but nothing is copied or altered, so opening a newer file does not lower its version.
TEST_F(Migration, CurrentAndNewerFilesAreLeftAlone)
{
    for (int version : { 4, 7 }) {
        std::filesystem::remove(db_path);
        {
            // Deliberately incomplete: a migration that ran anyway would add the missing table.
            auto db = raw(db_path);
            exec(db, "CREATE TABLE apps (app_id TEXT PRIMARY KEY); PRAGMA user_version = " + std::to_string(version));
        }
        auto backup = backup_before_migration(db_path);
        EXPECT_EQ(backup.kind, BackupOutcome::Kind::not_needed);
        EXPECT_EQ(backup.version, version);
        ASSERT_TRUE(start_up());
        auto db = raw(db_path);
        EXPECT_EQ(read_user_version(db), version);
        EXPECT_EQ(names_of(db, "table"), std::set<std::string> { "apps" });
        EXPECT_FALSE(std::filesystem::exists(backup_path_for(db_path, version)));
    }
}

// The table apps exists beforehand. Tables that the creation script adds before it reaches the
// index must be gone again afterwards, and user_version must still be 0.
TEST_F(Migration, SchemaFailureRollsBackEverything)
{
    {
        // An index cannot be put on a view, so the creation script fails half-way.
        auto db = raw(db_path);
        exec(db,
            "CREATE TABLE apps (app_id TEXT PRIMARY KEY);"
            "CREATE VIEW downloads AS SELECT 'a' AS app_id, 1 AS created_at;");
    }
    auto result = start_up();
    ASSERT_FALSE(result);
    // The outer message says that the migration failed and was rolled back; SQLite's own text is
    // kept as the cause.
    EXPECT_EQ(result.error().code, ErrorCode::eio);
    EXPECT_EQ(result.error().message, "迁移 shell.db 失败（已回滚）");
    ASSERT_TRUE(result.error().cause);
    EXPECT_EQ(result.error().cause->message, "views may not be indexed");

    auto db = raw(db_path);
    EXPECT_EQ(read_user_version(db), 0);
    EXPECT_EQ(names_of(db, "table"), std::set<std::string> { "apps" });
}

TEST_F(Migration, LockedFileFailsWithTheBusyErrorBeforeAnyChange)
{
    auto holder = raw(db_path);
    // An exclusive transaction shuts out readers as well in SQLite's default journal mode, so
    // start_up cannot even read the schema until the COMMIT below.
    exec(holder, "CREATE TABLE apps (app_id TEXT PRIMARY KEY); BEGIN EXCLUSIVE;");

    auto result = start_up();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::ebusy);
    EXPECT_EQ(result.error().message, "database is locked");
    // The busy error arrives as it is, without the rolled-back message around it, which tells a
    // locked file apart from a migration that began and failed.
    EXPECT_EQ(result.error().cause, nullptr);

    exec(holder, "COMMIT;");
    EXPECT_EQ(read_user_version(holder), 0);
    EXPECT_EQ(names_of(holder, "table"), std::set<std::string> { "apps" });
}

TEST_F(Migration, FileThatIsNoDatabaseFailsWithTheDatabaseError)
{
    // These bytes lack the header a SQLite file starts with. The file must stay as it was: foreign
    // content is reported and not replaced by a new schema.
    write_file(db_path, std::string(300, 'x'));
    auto result = start_up();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::eio);
    EXPECT_EQ(result.error().message, "file is not a database");
    EXPECT_EQ(result.error().cause, nullptr);
    EXPECT_EQ(read_file(db_path), std::string(300, 'x'));
}

// SQLite can create a missing file but not a missing directory. Its own text does not say which
// file was meant, so the path goes into the outer message and that text into the cause.
TEST_F(Migration, OpenFailureNamesThePath)
{
    auto missing_dir = root / "no-such-dir" / "shell.db";
    auto store = open_store(missing_dir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().code, ErrorCode::eio);
    EXPECT_EQ(store.error().message, "打开数据库失败: " + missing_dir.string());
    ASSERT_TRUE(store.error().cause);
    EXPECT_EQ(store.error().cause->message, "unable to open database file");
}

TEST_F(Migration, ColumnTestRefusesForeignTableNames)
{
    auto db = raw(db_path);
    ASSERT_TRUE(migrate(db));
    EXPECT_EQ(has_column(db, "downloads", "etag"), true);
    // Names are compared exactly, although SQLite itself ignores case in column names: etag is
    // found, ETAG is not.
    EXPECT_EQ(has_column(db, "downloads", "ETAG"), false);
    // This name is refused with einval and not answered with false, so a caller cannot mistake it
    // for a table that merely lacks the column.
    auto refused = has_column(db, "apps); DROP TABLE apps; --", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::einval);
}

// Reuses the directory and the path of Migration under a suite name of its own.
class Backup : public Migration { };

TEST_F(Backup, CopiesOldFilesByteForByteUnderTheirVersion)
{
    {
        auto db = raw(db_path);
        exec(db, v2_schema);
    }
    auto original = read_file(db_path);
    auto target = root / "shell.db.bak-v2";
    // The version of this file can be read, so its copy may replace an older bak-v2. For an
    // unreadable file the earlier backup has to stay, as a later test shows.
    write_file(target, "an older backup that must be replaced");

    auto backup = backup_before_migration(db_path);
    EXPECT_EQ(backup.kind, BackupOutcome::Kind::copied);
    EXPECT_EQ(backup.version, 2);
    EXPECT_EQ(backup.backup_path, target);
    EXPECT_EQ(backup.bytes, original.size());
    EXPECT_EQ(read_file(target), original);
    EXPECT_EQ(backup.line, "已备份 shell.db（v2，" + std::to_string(original.size()) + " 字节）→ " + target.string());
}

// No version can be read from this content, so 0 is used and the bytes are saved all the same. No
// earlier bak-v0 exists, so the plain name is free.
TEST_F(Backup, UnreadableFileIsBackedUpAsVersionZero)
{
    std::string junk(300, 'x');
    write_file(db_path, junk);
    auto backup = backup_before_migration(db_path);
    EXPECT_EQ(backup.kind, BackupOutcome::Kind::copied);
    EXPECT_EQ(backup.version, 0);
    EXPECT_EQ(read_file(root / "shell.db.bak-v0"), junk);
    EXPECT_EQ(backup.line, "已备份 shell.db（v0，300 字节）→ " + (root / "shell.db.bak-v0").string());
}

// Every entry of the directory, so a test can tell that no temporary file was left behind.
std::set<std::string> entries(std::filesystem::path const& dir)
{
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(Backup, FailedCopyIsReportedWithTheSystemText)
{
    {
        auto db = raw(db_path);
        exec(db, v2_schema);
    }
    auto const target = root / "shell.db.bak-v2";
    // A directory occupies the backup's name, so no file can take its place. The failure is
    // reported in the outcome, whose line says that the migration goes on.
    std::filesystem::create_directory(target);
    auto backup = backup_before_migration(db_path);
    EXPECT_EQ(backup.kind, BackupOutcome::Kind::failed);
    EXPECT_EQ(backup.line,
        "备份 shell.db 失败（继续迁移）：" + target.string() + ": "
            + testing_support::system_text(testing_support::SystemFailure::directory_where_a_file_belongs));
    EXPECT_EQ(entries(root.path()), (std::set<std::string> { "shell.db", "shell.db.bak-v2" }));
}

TEST_F(Backup, UnreadableCopyNeverReplacesAnEarlierBackup)
{
    auto const good = root / "shell.db.bak-v0";
    write_file(good, "the last good backup");
    // Version 0 can also mean that the file was unreadable, so such a copy must not push out an
    // earlier backup and gets a number instead. Run 1 writes 301 bytes, finds bak-v0 taken and
    // uses bak-v0.1; run 2 writes 302 bytes and uses bak-v0.2. The lengths differ so that the two
    // copies cannot be confused.
    for (int run = 1; run <= 2; ++run) {
        std::string junk(300 + run, 'x');
        write_file(db_path, junk);
        auto backup = backup_before_migration(db_path);
        auto const beside = root / ("shell.db.bak-v0." + std::to_string(run));
        EXPECT_EQ(backup.kind, BackupOutcome::Kind::copied);
        EXPECT_EQ(backup.backup_path, beside);
        EXPECT_EQ(read_file(beside), junk);
        EXPECT_EQ(backup.line, "已备份 shell.db（v0，" + std::to_string(junk.size()) + " 字节）→ " + beside.string());
    }
    EXPECT_EQ(read_file(good), "the last good backup");
}

TEST_F(Backup, BusyFileIsWaitedForBeforeItCountsAsUnreadable)
{
    auto holder = raw(db_path);
    // This script runs outside a transaction, so version 2 is already stored when the lock is
    // taken.
    exec(holder, v2_schema);
    exec(holder,
        "BEGIN EXCLUSIVE; INSERT INTO apps (app_id, origin, start_url, name, manifest_snapshot, "
        "manifest_hash, declared_perms, created_at) VALUES ('a2', 'o', 's', 'n', '{}', 'h', '[]', 1);");
    // The holder lets go while the backup waits; without waiting it would have read no version.
    std::thread release([&] {
        // The pause has to stay shorter than the time the backup is prepared to wait. Until the
        // join, holder is used by this thread alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        exec(holder, "COMMIT;");
    });
    auto backup = backup_before_migration(db_path);
    release.join();
    EXPECT_EQ(backup.kind, BackupOutcome::Kind::copied);
    EXPECT_EQ(backup.version, 2);
    EXPECT_FALSE(std::filesystem::exists(root / "shell.db.bak-v0"));
}

TEST_F(Backup, FullDiskLeavesNoTruncatedCopy)
{
    NIMBREL_SKIP_WITHOUT_FILE_SIZE_LIMIT();
    {
        auto db = raw(db_path);
        exec(db, v2_schema);
    }
    auto const size = std::filesystem::file_size(db_path);
    // Writes beyond half the size of the database now fail, so the copy can begin but not finish.
    ResourceLimit small(RLIMIT_FSIZE, size / 2);
    auto backup = backup_before_migration(db_path);
    // The limit applies to the whole process, so it is lifted before the checks, which may write
    // output themselves.
    small.restore();
    EXPECT_EQ(backup.kind, BackupOutcome::Kind::failed);
    EXPECT_EQ(
        backup.line, "备份 shell.db 失败（继续迁移）：" + (root / "shell.db.bak-v2").string() + ": File too large");
    // The partial copy must be gone, since a truncated bak-v2 would look like a usable backup.
    EXPECT_EQ(entries(root.path()), std::set<std::string> { "shell.db" });
}

TEST(BackupName, ReplacesTheExtension)
{
    // The backup stays in the same directory and keeps the full file name, followed by the
    // version: shell.db at version 3 gives shell.db.bak-v3. Version 0 is written out like any
    // other number.
    EXPECT_EQ(backup_path_for("/data/shell.db", 3), std::filesystem::path("/data/shell.db.bak-v3"));
    EXPECT_EQ(backup_path_for("/data/shell.db", 0), std::filesystem::path("/data/shell.db.bak-v0"));
}

}
}
