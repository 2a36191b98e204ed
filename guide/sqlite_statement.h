#pragma once

#include <cstdint>
#include <string_view>

struct sqlite3_stmt;

namespace orvalis {

class SqliteDatabase;

// A prepared statement; values from outside go in through the bind calls
// only.  Every call throws SqliteError on failure.
class SqliteStatement
{
  public:
    SqliteStatement(SqliteDatabase &db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // Parameters count from 1.  Texts are copied by SQLite.
    SqliteStatement &bind(int index, int64_t value);
    SqliteStatement &bind(int index, std::string_view text);
    // An empty text is stored as NULL.
    SqliteStatement &bind_text_or_null(int index, std::string_view text);
    SqliteStatement &bind_null(int index);
    SqliteStatement &bind_blob(int index, std::string_view bytes);

    // True while it gives a row.
    bool step();
    // Steps to the end, then resets: for statements that give no rows.
    void run();
    // Ready to run again; bound values stay until bound again.
    void reset();

    // Columns count from 0.  A text is valid until the next step or reset;
    // NULL reads as 0 or empty.
    int64_t integer(int column) const;
    std::string_view text(int column) const;
    // Valid until the next step or reset.
    std::string_view blob(int column) const;
    bool is_null(int column) const;

  private:
    SqliteDatabase &_db;
    sqlite3_stmt *_statement = nullptr;
};

} // namespace orvalis
