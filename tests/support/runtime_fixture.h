/*
 * Opens and migrates a database file in a fresh temporary directory, then starts an audit log
 * beside it, so a test can act on both and compare what was recorded. Records are read back from
 * the files on disk, not from the log object, and `audited` filters that same list. The
 * constructor reports a failed setup without throwing, which leaves `store` and `audit` empty.
 */
#pragma once

// A migrated store and an audit log in a temporary Data Root, with the audit records read back.

#include "audit/audit_log.h"
#include "db/schema.h"
#include "db/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::testing_support {

struct StoreAndAudit {
    // Declared first so that it is destroyed last: the store and the log are gone before their
    // directory is removed.
    TempDir root;
    std::optional<Store> store;
    std::optional<AuditLog> audit;

    StoreAndAudit()
    {
        auto opened = open_store(root / "shell.db");
        if (!opened || !migrate(opened->database())) {
            ADD_FAILURE() << "cannot open the store";
            return;
        }
        store.emplace(std::move(*opened));
        // The clock is fixed, so time cannot tell records apart; their order has to come from
        // `seq`.
        audit.emplace(AuditLog::open(root.path(), [] { return std::int64_t(1'800'000'000'000); }));
    }

    // Every audit record written so far, oldest first.
    std::vector<Json> audit_records() const
    {
        std::vector<Json> records;
        for (auto const& file : std::filesystem::directory_iterator(root / "audit")) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) {
                records.push_back(Json::parse(line));
            }
        }
        // Directory iteration has no defined order, so the records of several files are put in
        // sequence here.
        std::ranges::sort(records, {}, [](Json const& r) { return r.at("seq").get<std::uint64_t>(); });
        return records;
    }

    // The records of one event as (app_id, detail) pairs.
    std::vector<std::pair<std::string, Json>> audited(std::string_view event) const
    {
        std::vector<std::pair<std::string, Json>> found;
        for (auto const& r : audit_records()) {
            if (r.at("event") == event) {
                // An `app_id` that is not a string, such as null, becomes "" in the pair.
                found.emplace_back(r.at("app_id").is_string() ? r.at("app_id").get<std::string>() : "", r.at("detail"));
            }
        }
        return found;
    }

    // Inserts an app with fixed filler fields and returns the record as built here, not as read
    // back. The origin stays the same whatever `start_url` is, and a failed insert fails the test
    // but still returns.
    AppRecord add_app(std::string app_id, std::string name, std::string start_url)
    {
        AppRecord app;
        app.app_id = std::move(app_id);
        app.name = std::move(name);
        app.start_url = std::move(start_url);
        app.origin = "https://app.example";
        app.manifest_snapshot = "{}";
        app.manifest_hash = std::string(64, '0');
        app.created_at = 1;
        auto inserted = store->insert_app(app);
        EXPECT_TRUE(inserted.has_value()) << inserted.error().message;
        return app;
    }
};

}
