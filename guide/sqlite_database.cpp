#include "guide/sqlite_database.h"

#include <sqlite3.h>

#include "base/atomic_file.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvalis {

namespace {

// SQLite creates a database with the umask's mode (0644 as a rule) and gives
// its journal, WAL and shared-memory files the database's own mode, so the
// file is made private before SQLite opens it.  An empty file is a new,
// empty database to SQLite.
void make_private_before_open(const std::filesystem::path &path)
{
#if !defined(_WIN32)
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, PRIVATE_FILE_MODE);
    if (fd >= 0)
        ::close(fd);
#endif
    make_private(path);
    for (const char *companion : {"-journal", "-wal", "-shm"}) {
        std::filesystem::path file = path;
        file += companion;
        make_private(file);
    }
}

} // namespace

bool SqliteError::is_damage() const
{
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path &path, Mode mode)
{
    int flags =
        mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (mode == Mode::kCreate)
        make_private_before_open(path);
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
