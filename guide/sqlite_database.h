#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

struct sqlite3;

namespace orvalis {

// A failed SQLite call, with SQLite's primary result code.
class SqliteError : public std::runtime_error
{
  public:
    SqliteError(int code, const std::string &text) : std::runtime_error(text), code(code) {}
    // The file is not a database or its pages are damaged.
    bool is_damage() const;
    int code;
};

// One SQLite connection, closed with the object.  Not shared between threads.
class SqliteDatabase
{
  public:
    enum class Mode { kReadOnly, kCreate };

    // Throws SqliteError.
    SqliteDatabase(const std::filesystem::path &path, Mode mode);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    // Runs fixed SQL of the program's own, never text from outside: that is
    // only ever bound to a statement's parameters.  Throws SqliteError.
    void exec(const char *sql);

    sqlite3 *get() const { return _db; }

    // Throws SqliteError for `code` when it is not a success.
    void check(int code) const;

  private:
    sqlite3 *_db = nullptr;
};

} // namespace orvalis
