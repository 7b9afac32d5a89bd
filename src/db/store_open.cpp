#include "db/store.h"

namespace nimbrel {

Result<Store> open_store(std::filesystem::path const& path)
{
    auto db = Database::open(path, OpenMode::read_write_create);
    if (!db) {
        return Error::wrap("打开数据库失败: " + path.string(), std::move(db.error()));
    }
    // The timeout first: a connection opened while another one writes (a media request on its own
    // thread) waits for the lock instead of failing its very first statement.
    TRY(db->set_busy_timeout(2000));
    // Cascading deletes of an app's rows rely on foreign keys, which SQLite leaves off by default.
    TRY(db->exec("PRAGMA foreign_keys = ON;"));
    return Store(std::move(*db));
}

}
