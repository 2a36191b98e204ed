#include "guide/sqlite_database.h"

#include <sqlite3.h>

namespace orvalis {

bool SqliteError::is_damage() const
{
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path &path, Mode mode)
{
    int flags =
        mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // No shared cache and no URI names: the path is a plain file name.
    int result = sqlite3_open_v2(path.string().c_str(), &_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK) {
        std::string text = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(result);
        sqlite3_close(_db);
        _db = nullptr;
        throw SqliteError(result & 0xFF, text);
    }
    sqlite3_extended_result_codes(_db, 0);
}

SqliteDatabase::~SqliteDatabase()
{
    // Statements are owned by their users and finalised before this.
    sqlite3_close_v2(_db);
}

void SqliteDatabase::check(int code) const
{
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE)
        throw SqliteError(code & 0xFF, sqlite3_errmsg(_db));
}

void SqliteDatabase::exec(const char *sql)
{
    check(sqlite3_exec(_db, sql, nullptr, nullptr, nullptr));
}

} // namespace orvalis
