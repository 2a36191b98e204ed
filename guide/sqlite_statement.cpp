/*
 * Wraps one prepared statement for repeated use: bind values, step through rows while reading
 * columns, then reset before binding again. SQLite refuses a bind while a run is still on a row,
 * so a loop left early needs reset() first. The connection is held by reference and must outlive
 * the statement.
 */
#include "guide/sqlite_statement.h"

#include <sqlite3.h>

#include "guide/sqlite_database.h"

namespace orvalis {

SqliteStatement::SqliteStatement(SqliteDatabase &db, std::string_view sql) : _db(db)
{
    // On failure SQLite leaves the handle null, so a throw here leaks nothing even though the
    // destructor won't run.
    _db.check(sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                                 SQLITE_PREPARE_PERSISTENT, &_statement, nullptr));
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(_statement);
}

SqliteStatement &SqliteStatement::bind(int index, int64_t value)
{
    _db.check(sqlite3_bind_int64(_statement, index, value));
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, std::string_view text)
{
    _db.check(sqlite3_bind_text64(_statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
    return *this;
}

SqliteStatement &SqliteStatement::bind_text_or_null(int index, std::string_view text)
{
    return text.empty() ? bind_null(index) : bind(index, text);
}

SqliteStatement &SqliteStatement::bind_null(int index)
{
    _db.check(sqlite3_bind_null(_statement, index));
    return *this;
}

SqliteStatement &SqliteStatement::bind_blob(int index, std::string_view bytes)
{
    _db.check(sqlite3_bind_blob64(_statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

bool SqliteStatement::step()
{
    // The low byte of an extended code is its primary code: 2067 (unique constraint) becomes 19.
    // The message is copied before the reset, which could change it.
    int result = sqlite3_step(_statement);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    // The statement's own error; reset so that it can run again.
    SqliteError error(result & 0xFF, sqlite3_errmsg(_db.get()));
    sqlite3_reset(_statement);
    throw error;
}

void SqliteStatement::run()
{
    while (step()) {
    }
    reset();
}

void SqliteStatement::reset()
{
    // The result is ignored because it only repeats a failure that step() has already thrown.
    sqlite3_reset(_statement);
}

int64_t SqliteStatement::integer(int column) const
{
    return sqlite3_column_int64(_statement, column);
}

std::string_view SqliteStatement::text(int column) const
{
    // Fetched before the byte count, since conversion to UTF-8 can change the size.
    auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_statement, column));
    if (!data)
        return {};
    return std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(_statement, column)));
}

std::string_view SqliteStatement::blob(int column) const
{
    // A zero-length blob also gives null here; is_null() tells it from NULL.
    const void *data = sqlite3_column_blob(_statement, column);
    if (!data)
        return {};
    return std::string_view(static_cast<const char *>(data),
                            static_cast<size_t>(sqlite3_column_bytes(_statement, column)));
}

bool SqliteStatement::is_null(int column) const
{
    return sqlite3_column_type(_statement, column) == SQLITE_NULL;
}

} // namespace orvalis
