#include "audit/audit_log.h"
#include "db/db_fixture.h"
#include "db/store.h"
#include "shell/store_maintenance.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nimbrel {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::int64_t now = 1'796'169'600'000; // 2026-12-02T00:00:00Z
constexpr std::int64_t hour = 3'600'000;
constexpr std::int64_t day = 24 * hour;
constexpr std::size_t three_mib = 3 * 1024 * 1024;

class Maintenance : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = open_store(root / "shell.db");
        ASSERT_TRUE(opened);
        store.emplace(std::move(*opened));
        ASSERT_TRUE(migrate(store->database()));
        ASSERT_TRUE(
            store->insert_app({ "a1", "https://a.example", "https://a.example/", "A", {}, "{}", "h", {}, {}, 1 }));
        ASSERT_TRUE(store->insert_grant({ "g1", "a1", "a1", "apps/a1/data", "rw", "own", "data_root", {} }));
        std::filesystem::create_directories(grant_dir());
    }

    std::filesystem::path grant_dir() const { return root / "apps" / "a1" / "data"; }

    void add(std::string id, std::string status, std::int64_t created_at, std::optional<std::string> tmp_rel = {})
    {
        DownloadRecord d;
        d.download_id = std::move(id);
        d.app_id = "a1";
        d.grant_id = "g1";
        d.rel_path = "big.bin";
        d.tmp_rel = std::move(tmp_rel);
        d.url_host = "x.example";
        d.url_path = "/big.bin";
        d.status = std::move(status);
        d.resume_from = 99;
        d.etag = "\"keep\"";
        d.created_at = created_at;
        ASSERT_TRUE(store->insert_download(d));
    }

    std::optional<DownloadRecord> get(std::string const& id) { return *store->get_download(id); }

    void run()
    {
        auto audit = AuditLog::open(root.path(), [] { return now; });
        run_store_maintenance(*store, audit, root.path(), now);
    }

    std::vector<Json> audit_records()
    {
        std::vector<Json> out;
        std::istringstream lines(read_file(root / "audit" / AuditLog::file_name_for(now)));
        for (std::string line; std::getline(lines, line);) {
            out.push_back(*parse_json(line));
        }
        return out;
    }

    TempDir root;
    std::optional<Store> store;
};

TEST_F(Maintenance, RunningDownloadWithItsPartialBecomesResumable)
{
    write_file(grant_dir() / "big.bin.part-d1", std::string(three_mib, 'p'));
    add("d1", "running", now - hour, "big.bin.part-d1");
    run();

    auto d = get("d1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, "interrupted");
    EXPECT_EQ(d->resume_from, static_cast<std::int64_t>(three_mib));
    EXPECT_EQ(d->tmp_rel, "big.bin.part-d1");
    EXPECT_EQ(d->finished_at, now);
    EXPECT_EQ(d->etag, "\"keep\"");

    auto records = audit_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "dl.interrupted");
    EXPECT_EQ(records[0]["app_id"], "a1");
    EXPECT_EQ(records[0]["detail"], (Json { { "download_id", "d1" }, { "reason", "restart" }, { "resumable", true } }));
}

// A partial as long as its whole download was preallocated (or is complete but unchecked): only
// the prefix on record is kept; one shorter than its total is a plain prefix and kept whole.
TEST_F(Maintenance, RunningDownloadKeepsOnlyTheRecordedPrefixOfAFullLengthPartial)
{
    struct Case {
        std::string id;
        std::size_t file_size;
        std::int64_t total;
        std::int64_t recorded;
        std::optional<std::int64_t> kept; // none: not resumable, the file is gone
    };
    std::int64_t const size = three_mib;
    for (auto const& c : std::vector<Case> { { "cut", three_mib, size, 1024 * 1024, 1024 * 1024 },
             { "nothing_kept", three_mib, size, 0, std::nullopt }, { "plain_prefix", three_mib, size + 1, 7, size } }) {
        SCOPED_TRACE(c.id);
        auto const partial = grant_dir() / ("big.bin.part-" + c.id);
        write_file(partial, std::string(c.file_size, 'p'));
        DownloadRecord d;
        d.download_id = c.id;
        d.app_id = "a1";
        d.grant_id = "g1";
        d.rel_path = "big.bin";
        d.tmp_rel = "big.bin.part-" + c.id;
        d.url_host = "x.example";
        d.url_path = "/big.bin";
        d.status = "running";
        d.resume_from = c.recorded;
        d.total_size = c.total;
        d.created_at = now - hour;
        ASSERT_TRUE(store->insert_download(d));
        run();
        auto after = get(c.id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, "interrupted");
        if (c.kept) {
            EXPECT_EQ(after->resume_from, *c.kept);
            EXPECT_EQ(after->tmp_rel, "big.bin.part-" + c.id);
            EXPECT_EQ(std::filesystem::file_size(partial), static_cast<std::uintmax_t>(*c.kept));
        } else {
            EXPECT_EQ(after->resume_from, 0);
            EXPECT_EQ(after->tmp_rel, std::nullopt);
            EXPECT_FALSE(std::filesystem::exists(partial));
        }
    }
}

TEST_F(Maintenance, RunningDownloadsThatCannotResumeLoseTheirPartial)
{
    std::filesystem::create_directories(root / "outside");
    write_file(root / "outside" / "secret", "secret");
    std::filesystem::create_directory_symlink(root / "outside", grant_dir() / "escape");
    std::filesystem::create_symlink(root / "outside" / "secret", grant_dir() / "link.part");
    std::filesystem::create_directories(grant_dir() / "dir.part");

    struct Case {
        std::string id;
        std::optional<std::string> tmp_rel;
        std::string grant_id;
    };
    std::vector<Case> cases {
        { "missing", "big.bin.part-missing", "g1" },
        { "no-tmp", std::nullopt, "g1" },
        { "dotdot", "../data/big.bin.part", "g1" },
        { "through-link", "escape/secret", "g1" },
        { "is-link", "link.part", "g1" },
        { "is-dir", "dir.part", "g1" },
        { "grant-gone", "big.bin.part-x", "g-deleted" },
    };
    write_file(grant_dir() / "big.bin.part-x", "partial");
    for (auto const& c : cases) {
        DownloadRecord d;
        d.download_id = c.id;
        d.app_id = "a1";
        d.grant_id = c.grant_id;
        d.rel_path = "big.bin";
        d.tmp_rel = c.tmp_rel;
        d.url_host = "x.example";
        d.url_path = "/big.bin";
        d.status = "running";
        d.resume_from = 5;
        d.created_at = now - hour;
        ASSERT_TRUE(store->insert_download(d));
    }
    run();

    for (auto const& c : cases) {
        auto d = get(c.id);
        ASSERT_TRUE(d) << c.id;
        EXPECT_EQ(d->status, "interrupted") << c.id;
        EXPECT_EQ(d->tmp_rel, std::nullopt) << c.id;
        EXPECT_EQ(d->resume_from, 0) << c.id;
    }
    auto records = audit_records();
    ASSERT_EQ(records.size(), cases.size());
    for (auto const& r : records) {
        EXPECT_EQ(r["event"], "dl.interrupted");
        EXPECT_EQ(r["detail"]["resumable"], false) << r["detail"]["download_id"];
    }
    EXPECT_EQ(read_file(root / "outside" / "secret"), "secret");
}

TEST_F(Maintenance, HistoryWindows)
{
    add("done-25h", "done", now - 25 * hour);
    add("done-23h", "done", now - 23 * hour);
    add("failed-20d", "failed", now - 20 * day);
    add("failed-31d", "failed", now - 31 * day);
    add("paused-31d", "paused", now - 31 * day);
    run();

    EXPECT_FALSE(get("done-25h"));
    EXPECT_TRUE(get("done-23h"));
    EXPECT_TRUE(get("failed-20d"));
    EXPECT_FALSE(get("failed-31d"));
    EXPECT_FALSE(get("paused-31d"));
    EXPECT_TRUE(audit_records().empty());
}

TEST_F(Maintenance, OldRunningRecordIsNotPrunedButInterrupted)
{
    add("running-40d", "running", now - 40 * day);
    run();
    auto d = get("running-40d");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, "interrupted");
}

TEST_F(Maintenance, PartialsOlderThanAWeekAreDeleted)
{
    write_file(grant_dir() / "sub" / "old.part", "old");
    write_file(grant_dir() / "young.part", "young");
    add("paused-8d", "paused", now - 8 * day, "sub/old.part");
    add("paused-6d", "paused", now - 6 * day, "young.part");
    run();

    auto old = get("paused-8d");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, "paused");
    EXPECT_EQ(old->tmp_rel, std::nullopt);
    EXPECT_EQ(old->resume_from, 0);
    EXPECT_EQ(old->etag, "\"keep\"");
    EXPECT_FALSE(std::filesystem::exists(grant_dir() / "sub" / "old.part"));

    auto young = get("paused-6d");
    ASSERT_TRUE(young);
    EXPECT_EQ(young->tmp_rel, "young.part");
    EXPECT_EQ(young->resume_from, 99);
    EXPECT_TRUE(std::filesystem::exists(grant_dir() / "young.part"));

    auto records = audit_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "dl.expire");
    EXPECT_EQ(records[0]["detail"], (Json { { "download_id", "paused-8d" } }));
}

TEST_F(Maintenance, StalePartialOutsideTheGrantIsNeverDeleted)
{
    std::filesystem::create_directories(root / "outside");
    write_file(root / "outside" / "keep.part", "keep");
    std::filesystem::create_directory_symlink(root / "outside", grant_dir() / "escape");
    add("via-link", "failed", now - 8 * day, "escape/keep.part");
    add("via-dotdot", "failed", now - 8 * day, "../../../outside/keep.part");
    run();

    EXPECT_EQ(read_file(root / "outside" / "keep.part"), "keep");
    EXPECT_EQ(get("via-link")->tmp_rel, std::nullopt);
    EXPECT_EQ(get("via-dotdot")->tmp_rel, std::nullopt);
    EXPECT_EQ(audit_records().size(), 2u);
}

TEST_F(Maintenance, ExpiredMediaHandlesAreRemoved)
{
    ASSERT_TRUE(store->insert_media_handle({ "m-old", "a1", "g1", "a.mp3", "audio/mpeg", 1, 1, now - 1 }));
    ASSERT_TRUE(store->insert_media_handle({ "m-now", "a1", "g1", "a.mp3", "audio/mpeg", 1, 1, now }));
    ASSERT_TRUE(store->insert_media_handle({ "m-live", "a1", "g1", "a.mp3", "audio/mpeg", 1, 1, now + 1 }));
    run();
    EXPECT_FALSE(store->get_media_handle("m-old")->has_value());
    EXPECT_FALSE(store->get_media_handle("m-now")->has_value());
    EXPECT_TRUE(store->get_media_handle("m-live")->has_value());
}

TEST_F(Maintenance, ProfilesOfAppsThatAreGoneAreRemoved)
{
    std::string const gone = "0123456789abcdef";
    std::string const installed = "fedcba9876543210";
    ASSERT_TRUE(
        store->insert_app({ installed, "https://b.example", "https://b.example/", "B", {}, "{}", "h", {}, {}, 1 }));
    for (auto const& name : { gone, installed, std::string("_shell") }) {
        write_file(root / "webview" / name / "data" / "storage" / "x", "kept?");
    }
    run();
    EXPECT_FALSE(std::filesystem::exists(root / "webview" / gone));
    EXPECT_TRUE(std::filesystem::exists(root / "webview" / installed / "data" / "storage" / "x"));
    EXPECT_TRUE(std::filesystem::exists(root / "webview" / "_shell" / "data" / "storage" / "x"));
}

// A shell killed while its services ran left their routes' loopback approvals: they go at the next
// start, and a loopback host the user approved stays.
TEST_F(Maintenance, LoopbackApprovalsOfServiceRoutesGoAtStartUp)
{
    ASSERT_TRUE(store->insert_app({ "a2", "https://b.example", "https://b.example/", "B", {}, "{}", "h", {}, {}, 1 }));
    for (auto [app, port] : { std::pair { "a1", 41000 }, std::pair { "a2", 41001 } }) {
        ASSERT_TRUE(store->note_service_route_host(app, port));
        ASSERT_TRUE(store->approve_host({ app, "127.0.0.1", port, "http", now }));
    }
    ASSERT_TRUE(store->approve_host({ "a1", "127.0.0.1", 8080, "http", now }));
    // A note whose approval is already gone is dropped as well.
    ASSERT_TRUE(store->note_service_route_host("a1", 41002));
    run();
    auto ports = [&](char const* app) {
        std::vector<std::int64_t> found;
        // The result lives on: a range over a member of a temporary would end with it.
        auto const hosts = store->list_hosts(app);
        for (auto const& host : hosts.value()) {
            found.push_back(host.port);
        }
        return found;
    };
    EXPECT_EQ(ports("a1"), (std::vector<std::int64_t> { 8080 }));
    EXPECT_TRUE(ports("a2").empty());
    // Nothing is left to clear the next time: an approval made again later is not touched.
    ASSERT_TRUE(store->approve_host({ "a2", "127.0.0.1", 41001, "http", now }));
    run();
    EXPECT_EQ(ports("a2"), (std::vector<std::int64_t> { 41001 }));
}

}
}
