/*
 * Helpers for the database tests: they open a file without the store, run SQL on it and read its
 * schema back as sets that can be compared with the expected table and index names.
 */
#pragma once

#include "db/database.h"
#include "db/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace nimbrel::db_testing {

// A connection for setting files up and looking into them behind the store's back.
inline Database raw(std::filesystem::path const& path)
{
    auto db = Database::open(path, OpenMode::read_write_create);
    MUST(db.has_value());
    return std::move(*db);
}

// The assertion returns from exec alone; the calling test carries on after a failure.
inline void exec(Database& db, std::string_view sql)
{
    auto done = db.exec(sql);
    ASSERT_TRUE(done) << done.error().message << " in " << sql;
}

// The query has to yield a row, whose first column is the result.
inline std::int64_t scalar(Database& db, std::string const& sql)
{
    auto s = db.prepare(sql);
    MUST(s.has_value());
    auto row = s->step();
    MUST(row.has_value() && *row);
    return s->int64(0);
}

// The filter leaves out SQLite's own objects, such as the automatic indexes behind TEXT primary
// keys.
inline std::set<std::string> names_of(Database& db, std::string_view type)
{
    auto s = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    MUST(s.has_value());
    s->bind(1, type);
    std::set<std::string> names;
    while (*s->step()) {
        names.insert(s->text(0));
    }
    return names;
}

// The set drops the column order, and an unknown table gives an empty one.
inline std::set<std::string> columns_of(Database& db, std::string const& table)
{
    auto s = db.prepare("SELECT name FROM pragma_table_info(?1)");
    MUST(s.has_value());
    s->bind(1, table);
    std::set<std::string> names;
    while (*s->step()) {
        names.insert(s->text(0));
    }
    return names;
}

inline std::set<std::string> const all_tables { "apps", "perm_grants", "dir_grants", "window_prefs", "meta",
    "media_handles", "overlay_prefs", "hotkey_bindings", "net_hosts", "downloads", "net_types", "svc_approvals" };
inline std::set<std::string> const all_indexes { "idx_media_app", "idx_hotkey_app_acc", "idx_downloads_app" };

}
