/*
 * Gives capability tests a ready data directory with a real database, two apps with different
 * grants and an audit log at a fixed time. A test sends a capability by name through `call`,
 * acting as either app, then inspects the result with `expect_error` or reads back what was
 * logged.
 */
#pragma once

#include "audit/audit_log.h"
#include "capability/file_capabilities.h"
#include "db/schema.h"
#include "db/store.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::capability_testing {

inline constexpr std::int64_t now = 1'796'169'600'000; // 2026-12-02T00:00:00Z

// A Data Root with a migrated shell.db, two apps and their grants:
// a1: "own" (apps/a1/data, rw), "music" (shared/music, ro), "picked" (external, rw);
// a2: "own2" (apps/a2/data, rw). Outside the Data Root lies `outside/secret`.
class CapabilityFixture : public ::testing::Test {
protected:
    // The order matters: the tables must exist before rows go in, and the database needs its
    // directory. A failed assertion ends the setup at that point, leaving the later members empty.
    void SetUp() override
    {
        std::filesystem::create_directories(data_root / "apps" / "a1" / "data");
        std::filesystem::create_directories(data_root / "apps" / "a2" / "data");
        std::filesystem::create_directories(data_root / "shared" / "music");
        std::filesystem::create_directories(root / "picked");
        testing_support::write_file(root / "outside" / "secret", "secret");
        auto opened = open_store(data_root / "shell.db");
        ASSERT_TRUE(opened);
        store.emplace(std::move(*opened));
        ASSERT_TRUE(migrate(store->database()));
        ASSERT_TRUE(
            store->insert_app({ "a1", "https://a.example", "https://a.example/", "A", {}, "{}", "h", {}, {}, 1 }));
        ASSERT_TRUE(
            store->insert_app({ "a2", "https://b.example", "https://b.example/", "B", {}, "{}", "h", {}, {}, 1 }));
        ASSERT_TRUE(store->insert_grant({ "own", "a1", "a1", "apps/a1/data", "rw", "own", "data_root", {} }));
        ASSERT_TRUE(store->insert_grant({ "own2", "a2", "a2", "apps/a2/data", "rw", "own", "data_root", {} }));
        ASSERT_TRUE(store->insert_grant({ "music", "a1", "music", "shared/music", "ro", "request", "data_root", {} }));
        // An external grant has an empty relative path and carries its absolute location in the
        // last field.
        ASSERT_TRUE(store->insert_grant(
            { "picked", "a1", "picked", "", "rw", "external", "external", (root / "picked").string() }));
        audit.emplace(AuditLog::open(data_root, [] { return now; }));
    }

    FileContext context(std::string app_id = "a1")
    {
        return FileContext { *store, *audit, data_root, std::move(app_id) };
    }

    // Builds a new context for each call, so calls share only the store, the log and the files.
    // Pass "a2" to act as the other app.
    Result<Json> call(std::string_view name, Json const& args, std::string app_id = "a1")
    {
        auto ctx = context(std::move(app_id));
        return run_file_capability(ctx, name, args, caps);
    }

    std::filesystem::path own() const { return data_root / "apps" / "a1" / "data"; }

    // The audit records written so far, oldest first.
    std::vector<Json> audit_records() const
    {
        std::vector<Json> records;
        // If nothing has been logged the file may not exist; the loop then reads no lines and the
        // result is empty.
        std::ifstream in(data_root / "audit" / AuditLog::file_name_for(now));
        for (std::string line; std::getline(in, line);) {
            records.push_back(*parse_json(line));
        }
        return records;
    }

    // Declared first because `data_root` is built from it, and destroyed last, after the store and
    // the log inside it have closed.
    testing_support::TempDir root;
    std::filesystem::path data_root = root / "Data Root";
    std::optional<Store> store;
    std::optional<AuditLog> audit;
    std::vector<CapabilitySince> caps { { "sys.info", "0.1" }, { "fs.dirs", "0.1" }, { "media.open", "0.2" } };
};

// A fatal failure here returns from this helper only, so the calling test carries on. `what` tells
// which of several checks failed.
inline void expect_error(
    Result<Json> const& result, ErrorCode code, std::string const& message, std::string const& what)
{
    ASSERT_FALSE(result) << what << ": " << (result ? to_compact(*result) : "");
    // Codes are compared as text so that a mismatch prints readable names.
    EXPECT_EQ(error_code_text(result.error().code), error_code_text(code)) << what;
    EXPECT_EQ(result.error().message, message) << what;
}

}
