/*
 * Wraps a SQLite connection and its prepared statements, so that failures come back as `Error`
 * values and handles are released by destructors. A caller opens a connection, prepares a
 * statement, binds values, then steps and reads columns of the current row. A cached statement
 * belongs to the connection: the `Statement` only borrows it and clears an in-use flag when it
 * goes. Statements therefore have to be gone before their connection closes. Moving a `Database`
 * leaves borrowed statements valid, because the cache lives on the heap.
 */
#include "db/database.h"

#include <sqlite3.h>

#include <climits>
#include <map>
#include <utility>

namespace nimbrel {

Error sqlite_error(sqlite3* db, int result_code)
{
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    int primary = result_code & 0xff;
    auto code = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? ErrorCode::ebusy : ErrorCode::eio;
    // The connection's message describes its most recent failure; without a connection (an
    // allocation failure during open) only the generic text of the code is left.
    char const* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result_code);
    return { code, text != nullptr ? text : sqlite3_errstr(result_code), {}, {} };
}

Result<Database> Database::open(std::filesystem::path const& path, OpenMode mode)
{
    int flags = mode == OpenMode::read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    // SQLite takes file names in UTF-8 (the native form is UTF-16 on Windows).
    auto const name = path.u8string();
    int rc = sqlite3_open_v2(reinterpret_cast<char const*>(name.c_str()), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a connection that must be closed. The message is read
        // first because it belongs to that connection.
        auto error = sqlite_error(db, rc);
        sqlite3_close(db);
        return error;
    }
    return Database(db);
}

// Keyed by the exact SQL text and kept until the connection closes, so it suits fixed texts with
// parameters rather than texts built with values in them.
struct Database::Cache {
    struct Entry {
        sqlite3_stmt* stmt { nullptr };
        bool in_use { false };
    };
    // Entries never move (node-based map), so statements may point at `in_use`.
    std::map<std::string, Entry, std::less<>> entries;
};

Database::Database(sqlite3* db)
    : m_db(db)
    , m_cache(std::make_unique<Cache>())
{
}

// The source is left with neither connection nor cache, so its destructor has nothing to release.
Database::Database(Database&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_cache(std::move(other.m_cache))
{
}

Database& Database::operator=(Database&& other) noexcept
{
    if (this != &other) {
        // Closes the connection held so far, so statements made from it must already be gone.
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

Database::~Database()
{
    close();
}

void Database::close()
{
    // Other statements are finalised by their own destructors before the connection goes away;
    // the kept ones are finalised here.
    if (m_cache) {
        for (auto& [sql, entry] : m_cache->entries) {
            sqlite3_finalize(entry.stmt);
        }
        m_cache->entries.clear();
    }
    // sqlite3_close refuses with SQLITE_BUSY while a statement is unfinalised, hence the order.
    // Null, as after a move, does nothing.
    sqlite3_close(m_db);
    m_db = nullptr;
}

Result<Statement> Database::prepare_cached(std::string_view sql)
{
    if (!m_cache) {
        return prepare(sql);
    }
    auto it = m_cache->entries.find(sql);
    if (it == m_cache->entries.end()) {
        auto fresh = TRY(prepare(sql));
        // The cache takes the handle out of `fresh`, whose destructor then finalises null, a
        // no-op. If preparing failed, TRY has already returned and no entry was added.
        it = m_cache->entries.emplace(std::string(sql), Cache::Entry { std::exchange(fresh.m_stmt, nullptr) }).first;
    }
    // Sharing one handle between two users would let the inner one move or reset the outer one's
    // rows. The extra statement is not cached and is finalised by its own destructor.
    if (it->second.in_use) {
        return prepare(sql);
    }
    it->second.in_use = true;
    return Statement(m_db, it->second.stmt, &it->second.in_use);
}

Result<void> Database::exec(std::string_view sql)
{
    // sqlite3_exec needs NUL-terminated text, which a string_view does not promise. It stops at
    // the first failing statement, and earlier ones keep their effect unless a transaction
    // surrounds them.
    std::string text(sql);
    int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return sqlite_error(m_db, rc);
    }
    return {};
}

Result<Statement> Database::prepare(std::string_view sql)
{
    // SQLite takes the length as an int, and a negative one would mean "read up to the first NUL".
    if (sql.size() > INT_MAX) {
        return Error::io("SQL text too long");
    }
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled; the null last argument discards the
    // position of the rest.
    int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return sqlite_error(m_db, rc);
    }
    return Statement(m_db, stmt);
}

Result<void> Database::set_busy_timeout(int milliseconds)
{
    int rc = sqlite3_busy_timeout(m_db, milliseconds);
    if (rc != SQLITE_OK) {
        return sqlite_error(m_db, rc);
    }
    return {};
}

// Clearing the flag pointer in the source keeps its destructor from handing back a statement that
// is now in use here.
Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_stmt(std::exchange(other.m_stmt, nullptr))
    , m_cached_in_use(std::exchange(other.m_cached_in_use, nullptr))
    , m_bind_error(std::exchange(other.m_bind_error, 0))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        release();
        m_db = std::exchange(other.m_db, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_cached_in_use = std::exchange(other.m_cached_in_use, nullptr);
        m_bind_error = std::exchange(other.m_bind_error, 0);
    }
    return *this;
}

Statement::~Statement()
{
    release();
}

void Statement::release()
{
    if (m_cached_in_use) {
        // Back to the connection, ready for the next use and holding no lock or old values.
        sqlite3_reset(m_stmt);
        // A reset keeps bound values, so they are cleared separately; otherwise a parameter the
        // next user leaves unbound would carry the old value.
        sqlite3_clear_bindings(m_stmt);
        *m_cached_in_use = false;
        m_cached_in_use = nullptr;
    } else {
        sqlite3_finalize(m_stmt);
    }
    m_stmt = nullptr;
}

// Keeps the first failure, since later ones could hide the cause. It is not cleared again, so the
// statement keeps failing in step.
void Statement::note_bind(int result_code)
{
    if (result_code != SQLITE_OK && m_bind_error == 0) {
        m_bind_error = result_code;
    }
}

// A default-constructed view has a null data pointer, which SQLite binds as NULL rather than as
// empty text.
Statement& Statement::bind(int index, std::string_view value)
{
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away before step.
    note_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

// No value binds NULL, while an empty string binds empty text.
Statement& Statement::bind(int index, std::optional<std::string> const& value)
{
    if (!value) {
        note_bind(sqlite3_bind_null(m_stmt, index));
        return *this;
    }
    return bind(index, std::string_view(*value));
}

Statement& Statement::bind(int index, std::int64_t value)
{
    note_bind(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::optional<std::int64_t> value)
{
    if (!value) {
        note_bind(sqlite3_bind_null(m_stmt, index));
        return *this;
    }
    return bind(index, *value);
}

Statement& Statement::bind(int index, std::optional<int> value)
{
    if (!value) {
        note_bind(sqlite3_bind_null(m_stmt, index));
        return *this;
    }
    return bind(index, static_cast<std::int64_t>(*value));
}

Statement& Statement::bind(int index, bool value)
{
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
}

Result<bool> Statement::step()
{
    // Checked before stepping, so a statement with a failed bind does not run. The text comes from
    // the stored code because the connection's message may describe a later call.
    if (m_bind_error != 0) {
        return Error { ErrorCode::eio, sqlite3_errstr(m_bind_error), {}, {} };
    }
    if (m_stmt == nullptr) {
        // An empty statement text prepares to nothing: it has no rows.
        return false;
    }
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return sqlite_error(m_db, rc);
}

Result<void> Statement::run()
{
    // Any rows are stepped over unread, and the first error ends the loop through TRY.
    while (TRY(step())) { }
    return {};
}

bool Statement::is_null(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const
{
    // The text is fetched before its size, so the size counts the UTF-8 bytes after any
    // conversion. Using that size keeps embedded NULs, and the copy outlives the next step.
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(m_stmt, column));
    int size = sqlite3_column_bytes(m_stmt, column);
    if (bytes == nullptr) {
        return {};
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int column) const
{
    // Tested before reading, because SQLite leaves the column type undefined once a read has
    // converted the value.
    if (is_null(column)) {
        return std::nullopt;
    }
    return text(column);
}

// NULL reads as 0 here; optional_int64 tells the two apart.
std::int64_t Statement::int64(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

std::optional<std::int64_t> Statement::optional_int64(int column) const
{
    if (is_null(column)) {
        return std::nullopt;
    }
    return int64(column);
}

// Larger values keep only their low 32 bits: 4294967301 reads as 5.
std::int32_t Statement::int32(int column) const
{
    return sqlite3_column_int(m_stmt, column);
}

std::optional<std::int32_t> Statement::optional_int32(int column) const
{
    if (is_null(column)) {
        return std::nullopt;
    }
    return int32(column);
}

// NULL reads as 0 and so as false.
bool Statement::boolean(int column) const
{
    return sqlite3_column_int64(m_stmt, column) != 0;
}

}
