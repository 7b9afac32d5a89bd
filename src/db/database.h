#pragma once

#include "util/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace nimbrel {

// The one place where a SQLite result code becomes an `Error`: EBUSY when another connection holds
// the lock (SQLITE_BUSY, SQLITE_LOCKED), EIO otherwise; the message is the database's own text.
Error sqlite_error(sqlite3* db, int result_code);

enum class OpenMode { read_write_create, read_only };

class Statement;

// One connection to a database file. Move-only; closing happens in the destructor.
class Database {
public:
    static Result<Database> open(std::filesystem::path const& path, OpenMode mode);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(Database const&) = delete;
    Database& operator=(Database const&) = delete;
    ~Database();

    // Runs one or more statements that take no parameters and return no rows that matter.
    Result<void> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // The same for a statement run often: it is prepared once and kept by the connection; the
    // `Statement` hands it back reset when it goes. While one is out, a second use of the same text
    // gets a fresh statement.
    Result<Statement> prepare_cached(std::string_view sql);
    Result<void> set_busy_timeout(int milliseconds);

    sqlite3* handle() const { return m_db; }

private:
    explicit Database(sqlite3* db);
    void close();

    struct Cache;
    sqlite3* m_db { nullptr };
    std::unique_ptr<Cache> m_cache;
};

// A prepared statement with positional parameters (?1 is index 1) and 0-based column reads.
// A failed bind is remembered and reported by the next `step`, so call sites can bind in a row
// without checking each one.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, std::optional<std::string> const& value);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::optional<std::int64_t> value);
    Statement& bind(int index, bool value);
    // Keeps a string literal from choosing the bool overload.
    Statement& bind(int index, char const* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::string const& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, std::optional<int> value);

    // Advances to the next row: true when a row is available, false when the statement is done.
    Result<bool> step();
    // Steps until the statement is done (for statements that return no rows).
    Result<void> run();

    bool is_null(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::int64_t int64(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    std::int32_t int32(int column) const;
    std::optional<std::int32_t> optional_int32(int column) const;
    // Flags are stored as 0/1; any non-zero value reads as true.
    bool boolean(int column) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* cached_in_use = nullptr)
        : m_db(db)
        , m_stmt(stmt)
        , m_cached_in_use(cached_in_use)
    {
    }
    void note_bind(int result_code);
    void release();

    sqlite3* m_db { nullptr };
    sqlite3_stmt* m_stmt { nullptr };
    // Set for a statement the connection keeps: released by reset, not finalised.
    bool* m_cached_in_use { nullptr };
    int m_bind_error { 0 };
};

}
