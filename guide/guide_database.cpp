#include "guide/guide_database.h"

#include <limits>

#include <glib.h>

#include "base/gobject_ptr.h"
#include "catalog/channel.h"
#include "guide/sqlite_database.h"
#include "guide/sqlite_statement.h"

namespace orvalis {

namespace {

struct DateTimeDeleter {
    void operator()(GDateTime *time) const { g_date_time_unref(time); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeDeleter>;

constexpr const char *SLOT_COLUMNS = "start, stop, open_end, title";

GuideSlot read_slot(const SqliteStatement &row)
{
    return GuideSlot{row.integer(0), row.integer(1), row.integer(2) != 0, std::string(row.text(3))};
}

} // namespace

struct GuideDatabase::Connection {
    SqliteDatabase db;
    SqliteStatement current;
    SqliteStatement following;
    SqliteStatement schedule;
    SqliteStatement titles;

    explicit Connection(const std::filesystem::path &path)
        : db(path, SqliteDatabase::Mode::kReadOnly),
          current(db, std::string("SELECT ") + SLOT_COLUMNS +
                          " FROM programmes WHERE channel = ?1 AND start <= ?2 "
                          "ORDER BY start DESC, seq DESC LIMIT 1"),
          following(db, std::string("SELECT ") + SLOT_COLUMNS +
                            " FROM programmes WHERE channel = ?1 AND start > ?2 "
                            "ORDER BY start, seq LIMIT ?3"),
          schedule(db, "SELECT p.start, p.stop, p.open_end, p.title, d.sub_title, "
                       "d.description, d.category, d.episode_num, d.icon "
                       "FROM programmes p LEFT JOIN programme_details d ON d.seq = p.seq "
                       "WHERE p.channel = ?1 AND p.start >= ?2 ORDER BY p.start, p.seq"),
          titles(db, "SELECT p.channel, p.title, p.stop FROM channels c JOIN programmes p "
                     "ON p.channel = c.key AND p.start = (SELECT max(start) FROM programmes "
                     "WHERE channel = c.key AND start <= ?1) "
                     "WHERE p.stop > ?1 ORDER BY c.key, p.seq")
    {}
};

GuideDatabase::GuideDatabase(const std::filesystem::path &path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return;
    try {
        auto connection = std::make_unique<Connection>(path);
        // The file is never written in place, only replaced whole: the read
        // lock is taken once and kept, so that each lookup costs no locking
        // and the page cache stays valid between lookups.
        connection->db.exec(
            "PRAGMA query_only = 1; PRAGMA locking_mode = EXCLUSIVE; PRAGMA mmap_size = 268435456");
        SqliteStatement meta(connection->db, "SELECT key, value FROM meta");
        int64_t schema = 0;
        while (meta.step()) {
            std::string_view key = meta.text(0);
            if (key == "schema")
                schema = meta.integer(1);
            else if (key == "fetched_at")
                _info.fetched_at = meta.integer(1);
            else if (key == "sources")
                _info.sources = meta.text(1);
            else if (key == "channels")
                _info.channels = meta.integer(1);
            else if (key == "programmes")
                _info.programmes = meta.integer(1);
            else if (key == "skipped")
                _info.skipped = meta.integer(1);
        }
        if (schema != GUIDE_SCHEMA_VERSION) {
            g_message("the stored programme guide is of another version; it waits for a refresh");
            _info = GuideInfo();
            return;
        }
        _connection = std::move(connection);
    } catch (const SqliteError &failure) {
        // A file that is no database at all, or no guide of ours.
        _damaged = true;
        _info = GuideInfo();
        g_warning("the stored programme guide cannot be read (%s); it waits for a refresh",
                  failure.what());
    }
}

GuideDatabase::~GuideDatabase() = default;

void GuideDatabase::fail(const std::exception &error)
{
    g_warning("the stored programme guide failed a lookup: %s", error.what());
    auto *sqlite = dynamic_cast<const SqliteError *>(&error);
    if (sqlite && sqlite->is_damage()) {
        _damaged = true;
        _connection.reset();
        _remembered.clear();
        return;
    }
    if (_connection) {
        // Ready for the next lookup, whichever statement stopped halfway.
        _connection->current.reset();
        _connection->following.reset();
        _connection->schedule.reset();
        _connection->titles.reset();
    }
}

std::vector<GuideChannel> GuideDatabase::channels()
{
    std::vector<GuideChannel> out;
    if (!_connection)
        return out;
    try {
        SqliteStatement keys(_connection->db, "SELECT key, id FROM channels ORDER BY key");
        while (keys.step())
            out.push_back(GuideChannel{keys.integer(0), std::string(keys.text(1)), {}});
        SqliteStatement names(_connection->db, "SELECT channel, name FROM display_names "
                                               "ORDER BY channel, position");
        size_t at = 0;
        while (names.step()) {
            int64_t key = names.integer(0);
            while (at < out.size() && out[at].key < key)
                ++at;
            if (at < out.size() && out[at].key == key)
                out[at].display_names.emplace_back(names.text(1));
        }
    } catch (const std::exception &error) {
        fail(error);
        out.clear();
    }
    return out;
}

GuideDatabase::Remembered GuideDatabase::read_now_and_next(int64_t channel, int64_t now,
                                                           size_t following)
{
    Remembered read;
    read.entry.channel = channel;
    read.following = following;
    read.valid_from = now;
    read.valid_until = std::numeric_limits<int64_t>::max();
    SqliteStatement &current = _connection->current;
    current.bind(1, channel).bind(2, now);
    if (current.step()) {
        GuideSlot slot = read_slot(current);
        if (slot.stop > now) {
            read.valid_from = slot.start;
            read.valid_until = slot.stop;
            read.entry.now = std::move(slot);
        }
    }
    current.reset();
    if (following == 0)
        return read;
    SqliteStatement &next = _connection->following;
    next.bind(1, channel).bind(2, now).bind(3, static_cast<int64_t>(following));
    while (next.step())
        read.entry.next.push_back(read_slot(next));
    next.reset();
    if (!read.entry.now && !read.entry.next.empty())
        read.valid_until = read.entry.next.front().start;
    return read;
}

std::vector<NowAndNext> GuideDatabase::now_and_next(std::span<const int64_t> channels, int64_t now,
                                                    size_t following)
{
    std::vector<NowAndNext> out(channels.size());
    if (!_connection)
        return out;
    try {
        for (size_t i = 0; i < channels.size(); ++i) {
            auto found = _remembered.find(channels[i]);
            if (found == _remembered.end() || now < found->second.valid_from ||
                now >= found->second.valid_until || found->second.following < following)
                found = _remembered
                            .insert_or_assign(channels[i],
                                              read_now_and_next(channels[i], now, following))
                            .first;
            out[i] = found->second.entry;
            if (out[i].next.size() > following)
                out[i].next.resize(following);
        }
    } catch (const std::exception &error) {
        fail(error);
        out.assign(channels.size(), NowAndNext());
    }
    return out;
}

std::vector<GuideDay> GuideDatabase::schedule(int64_t channel, int64_t now)
{
    std::vector<GuideDay> days;
    if (!_connection)
        return days;
    try {
        Remembered on = read_now_and_next(channel, now, 0);
        int64_t from = on.entry.now ? on.entry.now->start : now;
        SqliteStatement &rows = _connection->schedule;
        rows.bind(1, channel).bind(2, from);
        while (rows.step()) {
            GuideProgramme programme;
            programme.start = rows.integer(0);
            programme.stop = rows.integer(1);
            programme.open_end = rows.integer(2) != 0;
            programme.title = rows.text(3);
            programme.sub_title = rows.text(4);
            programme.description = rows.text(5);
            programme.category = rows.text(6);
            programme.episode_num = rows.text(7);
            programme.icon = rows.text(8);
            // A programme ended by `now` that shares the current one's start
            // (one of no length) is not listed.
            if (programme.stop <= now && programme.start < now)
                continue;
            DateTimePtr local(g_date_time_new_from_unix_local(programme.start));
            int year = 0, month = 0, day = 0;
            if (local)
                g_date_time_get_ymd(local.get(), &year, &month, &day);
            if (days.empty() || days.back().year != year || days.back().month != month ||
                days.back().day != day)
                days.push_back(GuideDay{year, month, day, {}, -1});
            GuideDay &today = days.back();
            if (programme.start <= now && now < programme.stop)
                today.current = static_cast<int>(today.programmes.size());
            today.programmes.push_back(std::move(programme));
        }
        rows.reset();
    } catch (const std::exception &error) {
        fail(error);
        days.clear();
    }
    return days;
}

std::vector<CurrentTitle> GuideDatabase::current_titles(int64_t now)
{
    std::vector<CurrentTitle> out;
    if (!_connection)
        return out;
    try {
        SqliteStatement &rows = _connection->titles;
        rows.bind(1, now);
        while (rows.step()) {
            std::string_view title = rows.text(1);
            if (title.empty())
                continue;
            out.push_back(CurrentTitle{rows.integer(0), std::string(title), rows.integer(2),
                                       normalize_search(title)});
        }
        rows.reset();
    } catch (const std::exception &error) {
        fail(error);
        out.clear();
    }
    return out;
}

} // namespace orvalis
