/*
 * Exercises the SQLite-backed store through its public methods, with direct SQL where a test must
 * plant a value the methods would not write or count rows independently of them. Most tests start
 * from a freshly migrated database holding two apps, a1 and b2: a1 usually takes the changes,
 * while b2 shows that lookups and deletes stay within one app. Calls return a result that can hold
 * an error, and single-row lookups put an optional inside it, so an absent row is a success with
 * nothing in it. The statement-cache test stands apart and works on a bare database with one small
 * table.
 */
#include "db/store.h"
#include "db_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace nimbrel {
namespace {

using db_testing::exec;
using db_testing::scalar;
using testing_support::TempDir;

// Only id and name vary between the apps built here, so a test that needs another value changes
// the returned record before storing it. The fixed created_at of 10 is what the manifest update
// test later expects to survive.
AppRecord app(std::string id, std::string name)
{
    return {
        .app_id = std::move(id),
        .origin = "https://a.example",
        .start_url = "https://a.example/",
        .name = std::move(name),
        .icon_path = std::nullopt,
        .manifest_snapshot = "{}",
        .manifest_hash = "h",
        .declared_perms = { "fs.own", "net.fetch" },
        .declared_hosts = { "api.example" },
        .created_at = 10,
    };
}

// Sets only the fields passed in and the plain text ones; the others, tmp_rel among them, keep
// their defaults. Every record made here shares app-independent values for grant "g" and path
// "file.bin", which is what lets several downloads compete for the same resume lookup.
DownloadRecord download(std::string id, std::string app_id, std::string status, std::int64_t created_at)
{
    DownloadRecord d;
    d.download_id = std::move(id);
    d.app_id = std::move(app_id);
    d.grant_id = "g";
    d.rel_path = "file.bin";
    d.url_host = "x.example";
    d.url_path = "/file.bin";
    d.status = std::move(status);
    d.created_at = created_at;
    return d;
}

class StoreTest : public ::testing::Test {
protected:
    // Order matters: the tables must exist before the apps go in, and the apps must exist before a
    // test adds rows that refer to them. A fatal assertion here makes GoogleTest skip the test
    // body, so the bodies can dereference store without checking it.
    void SetUp() override
    {
        auto opened = open_store(root / "shell.db");
        ASSERT_TRUE(opened);
        store.emplace(std::move(*opened));
        ASSERT_TRUE(migrate(store->database()));
        ASSERT_TRUE(store->insert_app(app("a1", "Alpha")));
        ASSERT_TRUE(store->insert_app(app("b2", "beta")));
    }

    // Reads through plain SQL on the store's own connection, so the number does not depend on the
    // store methods under test.
    std::int64_t count(std::string const& sql) { return scalar(store->database(), sql); }

    // Declared before store so that it is destroyed after it: members go in reverse order, and the
    // database is closed before its directory is cleaned up.
    TempDir root;
    std::optional<Store> store;
};

TEST_F(StoreTest, AppsRoundTripAndListByNameIgnoringCase)
{
    // Added last and with the highest id, yet expected in the middle: insertion or id order would
    // give Alpha, beta, alpha2.
    ASSERT_TRUE(store->insert_app(app("c3", "alpha2")));
    auto got = store->get_app("a1");
    // The first check is that the call succeeded, the second that a row was found. Dereferencing
    // further without both would be undefined.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->declared_perms, (std::vector<std::string> { "fs.own", "net.fetch" }));
    EXPECT_EQ((*got)->declared_hosts, std::vector<std::string> { "api.example" });
    EXPECT_EQ((*got)->icon_path, std::nullopt);

    auto none = store->get_app("zz");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto apps = store->list_apps();
    ASSERT_TRUE(apps);
    std::vector<std::string> names;
    for (auto const& a : *apps) {
        names.push_back(a.name);
    }
    EXPECT_EQ(names, (std::vector<std::string> { "Alpha", "alpha2", "beta" }));

    // Inserting is not an upsert: a taken app_id is reported as an error carrying SQLite's own
    // message, which names the table and column.
    auto duplicate = store->insert_app(app("a1", "again"));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, ErrorCode::eio);
    EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: apps.app_id");
}

TEST_F(StoreTest, UpdateFromManifestKeepsCreationTime)
{
    auto changed = app("a1", "Renamed");
    // The record passed in carries 999, but the stored value has to stay 10, because an update
    // from a manifest does not write this column.
    changed.created_at = 999;
    changed.icon_path = "icons/a1.png";
    // An empty list must replace the stored one, not be taken as "leave unchanged".
    changed.declared_hosts = {};
    ASSERT_TRUE(store->update_app_from_manifest(changed));
    auto got = *store->get_app("a1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "Renamed");
    EXPECT_EQ(got->icon_path, "icons/a1.png");
    EXPECT_TRUE(got->declared_hosts.empty());
    EXPECT_EQ(got->created_at, 10);
}

TEST_F(StoreTest, ListColumnsThatAreNotStringArraysReadAsEmpty)
{
    for (auto text : { "not json", "{\"a\":1}", "[\"ok\", 1]", "\"x\"", "" }) {
        // AppRecord carries these columns as string vectors, so malformed text has to be planted
        // by SQL. Both columns use ?1, so the single bind below sets the two of them to the same
        // text.
        auto s
            = store->database().prepare("UPDATE apps SET declared_hosts = ?1, declared_perms = ?1 WHERE app_id = 'a1'");
        ASSERT_TRUE(s);
        s->bind(1, text);
        ASSERT_TRUE(s->run());
        // Bad list text must not make the whole app unreadable: the lookup still succeeds and only
        // the lists come back empty. One wrong element spoils its list, so ["ok", 1] gives no
        // entries and not just "ok".
        auto got = store->get_app("a1");
        ASSERT_TRUE(got && *got) << text;
        EXPECT_TRUE((*got)->declared_hosts.empty()) << text;
        EXPECT_TRUE((*got)->declared_perms.empty()) << text;
    }
}

TEST_F(StoreTest, PermissionsGrantTwiceAndRevokeAbsent)
{
    ASSERT_TRUE(store->set_permission("a1", "fs.own", PermissionChange::grant));
    // The second grant succeeds and leaves one row, as the one-element list below shows.
    ASSERT_TRUE(store->set_permission("a1", "fs.own", PermissionChange::grant));
    EXPECT_EQ(*store->list_permissions("a1"), std::vector<std::string> { "fs.own" });
    EXPECT_EQ(store->has_permission("a1", "fs.own"), true);
    EXPECT_EQ(store->has_permission("b2", "fs.own"), false);

    // Revoking something that was never granted is a success too, so callers need not look first.
    ASSERT_TRUE(store->set_permission("a1", "never.granted", PermissionChange::revoke));
    ASSERT_TRUE(store->set_permission("a1", "fs.own", PermissionChange::revoke));
    EXPECT_EQ(store->has_permission("a1", "fs.own"), false);
}

// A kept statement is handed back reset: each use sees its own parameters and the rows as they
// are now, and a second use while the first is still out gets a statement of its own.
// A connection belongs to the thread that opened it: a worker writes through one of its own; a
// write through another thread's connection aborts in a debug build.
using StoreDeathTest = StoreTest;
// The alias gives this test a suite name ending in DeathTest, and GoogleTest runs such suites
// ahead of the others, before other tests can have started threads.
TEST_F(StoreDeathTest, WritesRunOnlyOnTheThreadThatOpenedTheConnection)
{
#ifdef NDEBUG
    // Skipping returns from the test body, so with NDEBUG defined nothing below runs, including
    // the worker with its own connection.
    GTEST_SKIP() << "the check is compiled into debug builds only";
#endif
    // The threadsafe style starts the test binary anew for the death statement and does not rely
    // on a bare fork, which is fragile once threads are involved. The child therefore runs this
    // test from its beginning, with its own fixture, up to EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::thread own_connection([&] {
        // Opened inside the worker, so this thread owns the connection; both connections use the
        // same database file. A failed ASSERT here leaves only the lambda, not the test.
        auto opened = open_store(root / "shell.db");
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->set_permission("a1", "notify", PermissionChange::grant));
    });
    // Joining first guarantees that the write has finished before the main thread counts it
    // through its own connection.
    own_connection.join();
    EXPECT_EQ(count("SELECT COUNT(*) FROM perm_grants WHERE perm = 'notify'"), 1);
    // The abort happens in the child process, so the parent's store stays usable. The message must
    // appear on the child's standard error for the test to pass.
    EXPECT_DEATH(
        {
            std::thread shared_connection(
                [&] { (void)store->set_permission("a1", "clipboard", PermissionChange::grant); });
            shared_connection.join();
        },
        "called off the thread that owns it");
}

TEST(DatabaseCache, KeptStatementsAreResetAndNeverShared)
{
    TempDir dir;
    auto db = db_testing::raw(dir / "cache.db");
    db_testing::exec(db, "CREATE TABLE t (k TEXT, v INTEGER); INSERT INTO t VALUES ('a', 1), ('b', 2)");
    std::string const sql = "SELECT v FROM t WHERE k = ?1";
    // Takes one kept statement, binds, steps once and lets the handle go on return, without
    // reading to the end. The next call with the same SQL thus depends on the statement having
    // been reset. No matching row gives nullopt, while a database error fails MUST.
    auto value = [&](std::string const& key) -> std::optional<std::int64_t> {
        auto s = db.prepare_cached(sql);
        MUST(s.has_value());
        s->bind(1, key);
        auto row = s->step();
        MUST(row.has_value());
        return *row ? std::optional(s->int64(0)) : std::nullopt;
    };
    EXPECT_EQ(value("a"), 1);
    // A leftover binding or position from the call before would not give 2 here. The later calls
    // check that a changed row is read afresh (1 becomes 3) and that "c" finds nothing and does
    // not repeat an old row.
    EXPECT_EQ(value("b"), 2);
    db_testing::exec(db, "UPDATE t SET v = 3 WHERE k = 'a'");
    EXPECT_EQ(value("a"), 3);
    EXPECT_EQ(value("c"), std::nullopt);

    // Half-read and still out: a nested use does not disturb it.
    auto outer = db.prepare_cached("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(outer.has_value());
    ASSERT_EQ(outer->step(), true);
    EXPECT_EQ(outer->text(0), "a");
    // The same SQL text as outer, whose statement is still in use. Were the two to share one,
    // inner would either start at "b" or rewind outer; instead inner reads "a" and outer then
    // moves on to "b".
    auto inner = db.prepare_cached("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(inner.has_value());
    ASSERT_EQ(inner->step(), true);
    EXPECT_EQ(inner->text(0), "a");
    ASSERT_EQ(outer->step(), true);
    EXPECT_EQ(outer->text(0), "b");
}

TEST_F(StoreTest, ForeignKeysAreEnforced)
{
    // No app has this id, so the grant must be refused. SQLite enforces foreign keys per
    // connection, so this covers the connection the fixture got from open_store.
    auto orphan = store->set_permission("nobody", "fs.own", PermissionChange::grant);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, GrantsInCreationOrderAndLookups)
{
    // The ids are deliberately out of step with the insertion order: g1, g0, g2 is expected back,
    // where sorting by id would put g0 first.
    DirGrant own { "g1", "a1", "a1", "apps/a1/data", "rw", "own", "data_root", std::nullopt };
    DirGrant shared { "g0", "a1", "music", "shared/music", "ro", "request", "data_root", std::nullopt };
    DirGrant picked { "g2", "a1", "Photos", "", "ro", "external", "external", "/home/u/Photos" };
    for (auto const& g : { own, shared, picked }) {
        ASSERT_TRUE(store->insert_grant(g));
    }
    auto listed = store->list_grants("a1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].grant_id, "g1");
    EXPECT_EQ((*listed)[1].grant_id, "g0");
    EXPECT_EQ((*listed)[2].host_root, "/home/u/Photos");

    EXPECT_EQ((*store->get_grant_by_label("a1", "music"))->grant_id, "g0");
    // Labels are looked up within one app, so b2 does not see the "music" grant of a1.
    EXPECT_FALSE(store->get_grant_by_label("b2", "music")->has_value());
    EXPECT_EQ((*store->find_external_grant("a1", "/home/u/Photos"))->grant_id, "g2");
    // The host path is compared exactly: "photos" does not find "Photos".
    EXPECT_FALSE(store->find_external_grant("a1", "/home/u/photos")->has_value());

    ASSERT_TRUE(store->delete_grant("g0"));
    EXPECT_FALSE(store->get_grant("g0")->has_value());
    EXPECT_EQ(store->list_all_grants()->size(), 2u);
}

TEST_F(StoreTest, DeletingAnAppRemovesItsRowsEverywhere)
{
    // Gives both apps one row in each of these tables, so the counts after the delete can tell
    // a1's rows from b2's.
    for (std::string id : { "a1", "b2" }) {
        ASSERT_TRUE(store->set_permission(id, "fs.own", PermissionChange::grant));
        ASSERT_TRUE(store->insert_grant({ "g-" + id, id, id, "apps/" + id + "/data", "rw", "own", "data_root", {} }));
        ASSERT_TRUE(store->save_window_prefs({ id, 800, 600, 10, 20, true, false }));
        ASSERT_TRUE(store->save_overlay_prefs({ .app_id = id, .name = "hud" }));
        ASSERT_TRUE(store->insert_media_handle({ "m-" + id, id, "g-" + id, "a.mp3", "audio/mpeg", 1, 1, 2 }));
        ASSERT_TRUE(store->insert_binding({ "k-" + id, id, "Ctrl+K", "toggle", std::nullopt, true }));
        ASSERT_TRUE(store->approve_host({ id, "x.example", 443, "https", 1 }));
        ASSERT_TRUE(store->approve_type({ id, "zip", 1 }));
        ASSERT_TRUE(store->approve_service({ id, "svc", "hash", 1 }));
        ASSERT_TRUE(store->insert_download(download("d-" + id, id, "done", 1)));
    }
    ASSERT_TRUE(store->delete_app("a1"));
    for (auto table : db_testing::all_tables) {
        // The one table left out, since the counts below filter on app_id. Any other table added
        // to all_tables needs an insert in the loop above, or its count for b2 will be 0 and not
        // 1.
        if (table == "meta") {
            continue;
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE app_id = 'a1'"), 0) << table;
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE app_id = 'b2'"), 1) << table;
    }
}

TEST_F(StoreTest, WindowAndOverlayPrefsUpsertEveryColumn)
{
    ASSERT_TRUE(store->save_window_prefs({ "a1", 800, 600, 10, 20, true, true }));
    // Changes every value of the first save. x goes from 10 to null, which an update that skipped
    // absent values would miss, and y goes negative, which must be kept as it is.
    ASSERT_TRUE(store->save_window_prefs({ "a1", 640, 480, std::nullopt, -5, false, false }));
    auto prefs = store->get_window_prefs("a1");
    ASSERT_TRUE(prefs && *prefs);
    EXPECT_EQ((*prefs)->width, 640);
    EXPECT_EQ((*prefs)->x, std::nullopt);
    EXPECT_EQ((*prefs)->y, -5);
    EXPECT_FALSE((*prefs)->topmost);
    EXPECT_FALSE(store->get_window_prefs("b2")->has_value());

    ASSERT_TRUE(store->save_overlay_prefs({ "a1", "hud", 1, 2, 300, 100, true, true, false }));
    ASSERT_TRUE(store->save_overlay_prefs({ "a1", "hud", std::nullopt, std::nullopt, 320, 120, false, true, true }));
    auto overlay = *store->get_overlay_prefs("a1", "hud");
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->x, std::nullopt);
    EXPECT_EQ(overlay->width, 320);
    EXPECT_TRUE(overlay->click_through);
    EXPECT_TRUE(overlay->visible);
    // Saving the same app and overlay name twice replaces the row and does not add a second.
    EXPECT_EQ(count("SELECT COUNT(*) FROM overlay_prefs"), 1);
}

TEST_F(StoreTest, FlagsReadAnyNonZeroAsTrue)
{
    ASSERT_TRUE(store->insert_binding({ "k1", "a1", "Ctrl+K", "toggle", "T", true }));
    // The record holds a bool, so a value such as 7 can only come from SQL. It must read as true,
    // which a comparison with 1 would get wrong.
    exec(store->database(), "UPDATE hotkey_bindings SET enabled = 7");
    EXPECT_TRUE((*store->get_binding("k1"))->enabled);
    ASSERT_TRUE(store->set_binding_enabled("k1", false));
    EXPECT_FALSE((*store->get_binding("k1"))->enabled);
}

TEST_F(StoreTest, OneBindingPerAcceleratorPerApp)
{
    ASSERT_TRUE(store->insert_binding({ "k1", "a1", "Ctrl+Alt+K", "toggle", std::nullopt, true }));
    // The id and action differ from k1, so only the pair of app and accelerator can clash. k3 and
    // k4 below each change one half of that pair and are accepted.
    auto twice = store->insert_binding({ "k2", "a1", "Ctrl+Alt+K", "other", std::nullopt, true });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code, ErrorCode::eio);
    EXPECT_EQ(twice.error().message, "UNIQUE constraint failed: hotkey_bindings.app_id, hotkey_bindings.accelerator");
    ASSERT_TRUE(store->insert_binding({ "k3", "b2", "Ctrl+Alt+K", "toggle", std::nullopt, true }));
    ASSERT_TRUE(store->insert_binding({ "k4", "a1", "Ctrl+Alt+J", "toggle", std::nullopt, true }));

    // k1 and k4: the refused k2 left nothing behind.
    EXPECT_EQ(store->count_bindings("a1"), 2);
    auto all = store->list_all_bindings();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // Insertion order across apps: sorting by accelerator would put k4 first, and grouping by app
    // would put it before k3.
    EXPECT_EQ((*all)[0].binding_id, "k1");
    EXPECT_EQ((*all)[1].binding_id, "k3");
    EXPECT_EQ((*all)[2].binding_id, "k4");
    ASSERT_TRUE(store->delete_binding("k1"));
    EXPECT_EQ(store->list_bindings("a1")->size(), 1u);
}

TEST_F(StoreTest, ReapprovedHostMovesToTheEnd)
{
    ASSERT_TRUE(store->approve_host({ "a1", "one.example", 443, "https", 100 }));
    ASSERT_TRUE(store->approve_host({ "a1", "two.example", 8080, "http", 200 }));
    // Approving the same host again replaces its time, 100 becoming 300, and adds no row. It
    // therefore now lists after two.example at 200.
    ASSERT_TRUE(store->approve_host({ "a1", "one.example", 443, "https", 300 }));
    auto hosts = store->list_hosts("a1");
    ASSERT_TRUE(hosts);
    ASSERT_EQ(hosts->size(), 2u);
    EXPECT_EQ((*hosts)[0].host, "two.example");
    EXPECT_EQ((*hosts)[1].host, "one.example");
    EXPECT_EQ((*hosts)[1].approved_at, 300);
    EXPECT_EQ(store->count_hosts("a1"), 2);

    // The key is the whole tuple: another port is another host.
    ASSERT_TRUE(store->revoke_host("a1", "one.example", 8443, "https"));
    // The revoke above succeeded without matching a row, so both hosts remain.
    EXPECT_EQ(store->count_hosts("a1"), 2);
    ASSERT_TRUE(store->revoke_host("a1", "one.example", 443, "https"));
    EXPECT_EQ(store->count_hosts("a1"), 1);
}

TEST_F(StoreTest, TypesAndServicesUpsert)
{
    ASSERT_TRUE(store->approve_type({ "a1", "zip", 100 }));
    ASSERT_TRUE(store->approve_type({ "a1", "exe", 200 }));
    // A repeated approval updates the existing zip row, so two types are listed and not three.
    ASSERT_TRUE(store->approve_type({ "a1", "zip", 300 }));
    auto types = *store->list_types("a1");
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[0].kind, "exe");
    ASSERT_TRUE(store->revoke_type("a1", "exe"));
    EXPECT_EQ(store->list_types("a1")->size(), 1u);

    ASSERT_TRUE(store->approve_service({ "a1", "zeta", "h1", 1 }));
    ASSERT_TRUE(store->approve_service({ "a1", "alpha", "h2", 2 }));
    // The newer approval overwrites the stored hash, h1 giving way to h3, so a lookup sees only
    // the latest one approved.
    ASSERT_TRUE(store->approve_service({ "a1", "zeta", "h3", 3 }));
    EXPECT_EQ(*store->approved_spec_hash("a1", "zeta"), std::optional<std::string>("h3"));
    // An app that never approved the service gets a success holding nullopt, which is distinct
    // from a failed query.
    EXPECT_EQ(*store->approved_spec_hash("b2", "zeta"), std::nullopt);
    auto approvals = *store->list_service_approvals("a1");
    ASSERT_EQ(approvals.size(), 2u);
    EXPECT_EQ(approvals[0].service_id, "alpha");
    EXPECT_EQ(approvals[0].app_id, "a1");
    EXPECT_EQ(approvals[1].approved_at, 3);
    ASSERT_TRUE(store->forget_service("a1", "zeta"));
    EXPECT_EQ(*store->approved_spec_hash("a1", "zeta"), std::nullopt);
}

TEST_F(StoreTest, MediaHandles)
{
    // The last two numbers are the creation and expiry times. m2 goes in before the older m1, so
    // the oldest handle is not simply the first inserted. No directory grant "g" or "h" exists in
    // this test, yet the inserts succeed, so a handle does not require a stored grant.
    ASSERT_TRUE(store->insert_media_handle({ "m2", "a1", "g", "b.mp3", "audio/mpeg", 5, 200, 1000 }));
    ASSERT_TRUE(store->insert_media_handle({ "m1", "a1", "g", "a.mp3", "audio/mpeg", 5, 100, 500 }));
    ASSERT_TRUE(store->insert_media_handle({ "m3", "a1", "h", "c.mp3", "audio/mpeg", 5, 300, 2000 }));
    EXPECT_EQ(store->count_media_handles("a1"), 3);
    EXPECT_EQ(*store->oldest_media_handle("a1"), std::optional<std::string>("m1"));
    EXPECT_EQ(*store->oldest_media_handle("b2"), std::nullopt);

    // Moves the expiry from 500 to 5000, without which m1 would fall to the cleanup at 1000 below.
    ASSERT_TRUE(store->extend_media_handle("m1", 5000));
    EXPECT_EQ((*store->get_media_handle("m1"))->expires_at, 5000);
    // A handle expires at its own expires_at, inclusive.
    ASSERT_TRUE(store->delete_expired_media_handles(1000));
    // m2 expires at exactly 1000 and is gone; m3, at 2000, stays until its grant "h" is cleared,
    // which leaves m1 alone.
    EXPECT_FALSE(store->get_media_handle("m2")->has_value());
    ASSERT_TRUE(store->delete_media_handles_of_grant("h"));
    EXPECT_EQ(store->count_media_handles("a1"), 1);
    ASSERT_TRUE(store->delete_media_handles_of_app("a1"));
    EXPECT_EQ(store->count_media_handles("a1"), 0);
}

TEST_F(StoreTest, DownloadsRoundTripAndResumeLookup)
{
    auto full = download("d1", "a1", "paused", 100);
    full.tmp_rel = "file.bin.part-d1";
    full.kind = "zip";
    full.mime = "application/zip";
    full.size = 42;
    full.sha256 = "abc";
    // Non-ASCII text, to check that it comes back unchanged.
    full.error = "网络中断";
    full.resume_from = 7;
    full.total_size = 42;
    full.etag = "\"e\"";
    full.last_modified = "Tue, 01 Dec 2026 00:00:00 GMT";
    full.finished_at = 150;
    ASSERT_TRUE(store->insert_download(full));
    auto got = store->get_download("d1");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->tmp_rel, full.tmp_rel);
    EXPECT_EQ((*got)->error, full.error);
    EXPECT_EQ((*got)->total_size, 42);
    EXPECT_EQ((*got)->last_modified, full.last_modified);
    EXPECT_EQ((*got)->finished_at, 150);

    // Both are newer than d4 but have no tmp_rel, so there is no partial file to continue from. Of
    // the two downloads that have one, d1 at 100 and d4 at 250, the lookup must choose the newer.
    auto newer_done = download("d2", "a1", "done", 300);
    auto newer_no_partial = download("d3", "a1", "failed", 400);
    auto newest_interrupted = download("d4", "a1", "interrupted", 250);
    newest_interrupted.tmp_rel = "file.bin.part-d4";
    for (auto const& d : { newer_done, newer_no_partial, newest_interrupted }) {
        ASSERT_TRUE(store->insert_download(d));
    }
    auto resumable = store->find_resumable("a1", "g", "file.bin");
    ASSERT_TRUE(resumable && *resumable);
    EXPECT_EQ((*resumable)->download_id, "d4");
    EXPECT_FALSE(store->find_resumable("a1", "g", "other.bin")->has_value());

    auto listed = store->list_downloads("a1", 2);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // Newest first and cut at the limit of 2: d3 at 400 and d2 at 300, leaving out d4 and d1.
    EXPECT_EQ((*listed)[0].download_id, "d3");
    EXPECT_EQ((*listed)[1].download_id, "d2");

    // The update leaves app, grant, URL and creation time alone.
    auto changed = newest_interrupted;
    // b2 is an existing app, so no foreign key would stop this change; only the update leaving the
    // column out keeps the row with a1.
    changed.app_id = "b2";
    changed.url_host = "evil.example";
    changed.created_at = 1;
    changed.status = "done";
    // Clearing must reach the database as null: a finished download that kept its old partial name
    // would fail the check below.
    changed.tmp_rel.reset();
    ASSERT_TRUE(store->update_download(changed));
    auto after = *store->get_download("d4");
    EXPECT_EQ(after->status, "done");
    EXPECT_EQ(after->tmp_rel, std::nullopt);
    EXPECT_EQ(after->app_id, "a1");
    EXPECT_EQ(after->url_host, "x.example");
    EXPECT_EQ(after->created_at, 250);

    ASSERT_TRUE(store->delete_download("d4"));
    EXPECT_FALSE(store->get_download("d4")->has_value());
}

}
}
