#include "guide/guide_database.h"

#include <algorithm>
#include <iterator>

#include <glib.h>
#include <sqlite3.h>

#include "base/gobject_ptr.h"
#include "catalog/channel.h"
#include "guide/sqlite_database.h"
#include "guide/sqlite_statement.h"
#include "guide/timeline_block.h"

namespace orvalis {

namespace {

struct DateTimeDeleter {
    void operator()(GDateTime *time) const { g_date_time_unref(time); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeDeleter>;

} // namespace

struct GuideDatabase::Connection {
    SqliteDatabase db;
    // The packed programmes from the first block reaching past ?2 on, ?3
    // blocks: one walk of the index for the programme on and those after it.
    SqliteStatement blocks;
    SqliteStatement schedule;
    SqliteStatement titles;

    explicit Connection(const std::filesystem::path &path)
        : db(path, SqliteDatabase::Mode::kReadOnly),
          blocks(db, "SELECT programmes FROM timeline_blocks WHERE channel = ?1 AND reach > ?2 "
                     "ORDER BY reach, block LIMIT ?3"),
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
        // One read transaction for the connection's life, for the same
        // reason: no statement then starts one of its own.
        connection->db.exec("PRAGMA query_only = 1; PRAGMA locking_mode = EXCLUSIVE; "
                            "PRAGMA mmap_size = 268435456; BEGIN");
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
        _timelines.clear();
        return;
    }
    if (_connection) {
        // Ready for the next lookup, whichever statement stopped halfway.
        _connection->blocks.reset();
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

bool GuideDatabase::answer(const Timeline &timeline, int64_t now, size_t following, NowAndNext &out)
{
    // Programmes ended before `from` cannot be on later; earlier moments
    // were not read.
    if (now < timeline.from)
        return false;
    const std::vector<GuideSlot> &rows = timeline.rows;
    auto after = std::partition_point(rows.begin(), rows.end(),
                                      [now](const GuideSlot &row) { return row.start <= now; });
    // Unless the channel ends within them, one programme kept must start
    // after `now`: those not kept may start as early as the last one kept.
    size_t later = static_cast<size_t>(rows.end() - after);
    if (!timeline.to_end && later < std::max<size_t>(following, 1))
        return false;
    if (after != rows.begin() && std::prev(after)->stop > now)
        out.now = *std::prev(after);
    out.next.reserve(std::min(later, following));
    for (size_t i = 0; i < std::min(later, following); ++i)
        out.next.push_back(after[static_cast<ptrdiff_t>(i)]);
    return true;
}

GuideDatabase::Timeline GuideDatabase::read_timeline(int64_t channel, int64_t now, size_t count)
{
    Timeline read;
    read.from = now;
    read.rows.reserve(count);
    // The first block may begin with programmes ended by `now`; each block
    // after it holds TIMELINE_BLOCK_PROGRAMMES.
    auto blocks = static_cast<int64_t>(
        (count + TIMELINE_BLOCK_PROGRAMMES - 1) / TIMELINE_BLOCK_PROGRAMMES + 1);
    SqliteStatement &rows = _connection->blocks;
    rows.bind(1, channel).bind(2, now).bind(3, blocks);
    int64_t given = 0;
    bool damaged = false;
    while (read.rows.size() < count && rows.step()) {
        ++given;
        damaged = !unpack_slots(rows.blob(0), [&](GuideSlot &&slot) {
            // Settled programmes never overlap: only those before the one
            // on can have ended by `now`.
            if (read.rows.empty() && slot.stop <= now)
                return true;
            read.rows.push_back(std::move(slot));
            return read.rows.size() < count;
        });
        if (damaged)
            break;
    }
    rows.reset();
    if (damaged)
        throw SqliteError(SQLITE_CORRUPT, "a packed programme block is damaged");
    read.to_end = read.rows.size() < count && given < blocks;
    return read;
}

NowAndNext GuideDatabase::lookup(int64_t channel, int64_t now, size_t following)
{
    NowAndNext out;
    out.channel = channel;
    Timeline &timeline = _timelines[channel];
    if (answer(timeline, now, following, out))
        return out;
    // The programme on, those asked for and a few more: a programme's end
    // is then answered without reading.
    timeline = read_timeline(channel, now, following + 1 + ASKED_AHEAD);
    out = NowAndNext();
    out.channel = channel;
    answer(timeline, now, following, out);
    return out;
}

std::vector<NowAndNext> GuideDatabase::now_and_next(std::span<const int64_t> channels, int64_t now,
                                                    size_t following)
{
    std::vector<NowAndNext> out(channels.size());
    if (!_connection)
        return out;
    try {
        for (size_t i = 0; i < channels.size(); ++i)
            out[i] = lookup(channels[i], now, following);
    } catch (const std::exception &error) {
        fail(error);
        out.assign(channels.size(), NowAndNext());
    }
    return out;
}

void GuideDatabase::read_ahead(std::span<const int64_t> channels, int64_t now)
{
    if (!_connection)
        return;
    try {
        for (int64_t channel : channels) {
            Timeline &timeline = _timelines[channel];
            NowAndNext ignored;
            if (!answer(timeline, now, READ_AHEAD, ignored))
                timeline = read_timeline(channel, now, READ_AHEAD + 1);
        }
    } catch (const std::exception &error) {
        fail(error);
    }
}

std::vector<GuideDay> GuideDatabase::schedule(int64_t channel, int64_t now)
{
    std::vector<GuideDay> days;
    if (!_connection)
        return days;
    try {
        NowAndNext on = lookup(channel, now, 0);
        int64_t from = on.now ? on.now->start : now;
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
