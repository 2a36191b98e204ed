/*
 * Streams rows into a fresh SQLite file inside the one transaction that the setup script opens,
 * and puts them in order only at the end. Adding a channel or programme inserts its rows at once,
 * while the map of slots keeps each channel's key and name count in memory. Commit then reads
 * every channel back by start, removes overlaps, fills in missing stops and packs the result into
 * blocks, before the file is closed and moved. The in-memory counters must agree with the tables,
 * so a rollback rewinds both.
 */
#include "guide/guide_writer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <glib.h>

#include "base/atomic_file.h"
#include "guide/programme_settler.h"
#include "guide/sqlite_database.h"
#include "guide/sqlite_statement.h"
#include "guide/timeline_block.h"

namespace orvalis {

namespace {

// The file is new and moved into place whole, so it needs no journal: a
// crash leaves only the temporary file, removed by the next writer.  One
// sync, at the commit.
constexpr const char *SETUP = R"(
PRAGMA journal_mode = OFF;
PRAGMA synchronous = NORMAL;
PRAGMA locking_mode = EXCLUSIVE;
PRAGMA cache_size = -16384;
CREATE TABLE meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE channels (key INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE);
CREATE TABLE display_names (
  channel INTEGER NOT NULL, name TEXT NOT NULL, position INTEGER NOT NULL,
  PRIMARY KEY (channel, name)) WITHOUT ROWID;
CREATE TABLE programmes (
  channel INTEGER NOT NULL, start INTEGER NOT NULL, seq INTEGER NOT NULL,
  stop INTEGER, open_end INTEGER NOT NULL, length INTEGER NOT NULL, title TEXT NOT NULL,
  PRIMARY KEY (channel, start, seq)) WITHOUT ROWID;
CREATE TABLE timeline_blocks (
  channel INTEGER NOT NULL, reach INTEGER NOT NULL, block INTEGER NOT NULL,
  programmes BLOB NOT NULL, PRIMARY KEY (channel, reach, block)) WITHOUT ROWID;
CREATE TABLE programme_details (
  seq INTEGER PRIMARY KEY, sub_title TEXT, description TEXT, category TEXT,
  episode_num TEXT, icon TEXT);
BEGIN;
)";

// Rows of one channel read at a time while settling.
constexpr int64_t SETTLE_BATCH = 4096;

// Walks channel `key`'s rows through `rows` (columns start and seq first;
// parameters the channel, the start and seq to read after, and a batch
// size) a batch at a time: `row(rows)` for each, then `batch_done(last)`
// between reads, never while one is under way.
template <typename Row, typename Done>
void walk_channel(SqliteStatement &rows, int64_t key, Row &&row, Done &&batch_done)
{
    // Lower than any stored pair, since seq counts up from 1, so the first read starts at the
    // channel's first row.
    int64_t after_start = std::numeric_limits<int64_t>::min();
    int64_t after_seq = std::numeric_limits<int64_t>::min();
    for (;;) {
        rows.bind(1, key).bind(2, after_start).bind(3, after_seq).bind(4, SETTLE_BATCH);
        int64_t count = 0;
        while (rows.step()) {
            after_start = rows.integer(0);
            after_seq = rows.integer(1);
            row(rows);
            ++count;
        }
        // The read must end here, because the callback may update or delete rows of the table
        // being walked. The next read resumes after the last pair seen, not at an offset, so
        // deleted rows shift nothing.
        rows.reset();
        // A full batch cannot tell whether more follows: exactly 4096 rows cause a second, empty
        // read, which is then the last. A channel without rows still gets one call with `last`
        // set.
        bool last = count < SETTLE_BATCH;
        batch_done(last);
        if (last)
            return;
    }
}

// The settled programmes of channel `key`, packed TIMELINE_BLOCK_PROGRAMMES
// at a time.  Each block is keyed by its reach, the latest stop of it and of
// the blocks before it: the first block reaching past a moment holds the
// programme on then, or the next one, since settled programmes never overlap.
void pack_timeline(SqliteStatement &rows, SqliteStatement &add, int64_t key)
{
    std::string block;
    size_t packed = 0;
    // Not reset when a block is stored, as it covers the earlier blocks too.
    int64_t reach = std::numeric_limits<int64_t>::min();
    int64_t blocks = 0;
    auto store = [&] {
        add.bind(1, key).bind(2, reach).bind(3, blocks++).bind_blob(4, block).run();
        block.clear();
        packed = 0;
    };
    walk_channel(
        rows, key,
        [&](SqliteStatement &row) {
            int64_t stop = row.integer(2);
            // The maximum keeps the reach from going back, even after a row whose stop lies before
            // an earlier one.
            reach = std::max(reach, stop);
            pack_slot(block, row.integer(0), stop, row.integer(3) != 0, row.text(4));
            if (++packed == TIMELINE_BLOCK_PROGRAMMES)
                store();
        },
        [&](bool last) {
            // Stores the partly filled block. The count is 0 when the channel is empty or its rows
            // filled the blocks exactly, and then no empty block is written.
            if (last && packed > 0)
                store();
        });
}

} // namespace

// The database is declared first, so it is opened before the statements are prepared and closed
// after they are destroyed.
struct GuideWriter::Store {
    SqliteDatabase db;
    SqliteStatement add_channel;
    SqliteStatement add_name;
    SqliteStatement add_programme;
    SqliteStatement add_details;

    // The setup script runs inside the first statement's initialiser, because an INSERT can only
    // be prepared once its table exists. This holds only while `add_channel` is the first member
    // after `db`. The script ends with BEGIN, so everything the statements write belongs to that
    // transaction.
    explicit Store(const std::filesystem::path &path)
        : db(path, SqliteDatabase::Mode::kCreate),
          add_channel((db.exec(SETUP), db), "INSERT INTO channels (key, id) VALUES (?1, ?2)"),
          add_name(db, "INSERT OR IGNORE INTO display_names (channel, name, position) "
                       "VALUES (?1, ?2, ?3)"),
          add_programme(db, "INSERT INTO programmes (channel, start, seq, stop, open_end, length, "
                            "title) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
          add_details(db, "INSERT INTO programme_details (seq, sub_title, description, category, "
                          "episode_num, icon) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
    {}
};

GuideWriter::GuideWriter(std::filesystem::path target, int64_t now)
    : _target(std::move(target)), _now(now)
{
    // The suffix is appended to the whole name, "guide.db" giving "guide.db.new", so both files
    // share a folder.
    _temporary = _target;
    _temporary += ".new";
    std::error_code folder_error;
    create_private_directories(_target.parent_path(), folder_error);
    if (folder_error)
        throw std::filesystem::filesystem_error("create_directories", _target.parent_path(),
                                                folder_error);
    // What a writer that never finished left behind.
    std::filesystem::remove(_temporary);
    // Must follow the removal: the setup script's CREATE TABLE would fail on tables left in an old
    // file.
    _store = std::make_unique<Store>(_temporary);
}

GuideWriter::~GuideWriter()
{
    // Closes the file before it is removed, which Windows needs. After a commit the store is
    // already gone and this does nothing.
    _store.reset();
    if (!_committed) {
        std::error_code ignored;
        std::filesystem::remove(_temporary, ignored);
    }
}

// Finds a channel's slot or makes one, with its row; null means the limit is reached, though ids
// already known are still found. Keys run from 1 without gaps, which `mark` and `settle` rely on.
// The pointer survives later insertions, since an unordered_map does not move its elements, but
// not the erasing of that slot in a rollback.
GuideWriter::Slot *GuideWriter::slot(const std::string &id)
{
    auto found = _slots.find(id);
    if (found != _slots.end())
        return &found->second;
    if (_slots.size() >= MAX_CHANNELS)
        return nullptr;
    Slot fresh{_next_key++, 0};
    _store->add_channel.bind(1, fresh.key).bind(2, id).run();
    return &_slots.emplace(id, fresh).first->second;
}

void GuideWriter::add_channel(GuideChannel &&channel)
{
    Slot *found = slot(channel.id);
    if (!found)
        return;
    // The count rises for ignored duplicates too: A, A, B store A at 0 and B at 2. A later
    // document naming the same channel carries on from there, so positions give an order, not a
    // count.
    for (const std::string &name : channel.display_names)
        _store->add_name.bind(1, found->key).bind(2, name).bind(3, found->names++).run();
}

void GuideWriter::add_programme(GuideProgramme &&programme)
{
    Slot *found = slot(programme.channel);
    if (!found) {
        ++_refused;
        return;
    }
    // Links the programme to its details and breaks ties between equal starts, so the one added
    // first wins when settling.
    int64_t seq = ++_seq;
    ++_programmes;
    SqliteStatement &add = _store->add_programme;
    add.bind(1, found->key).bind(2, programme.start).bind(3, seq);
    // A null stop is filled in by `settle`; `open_end` stays 1, so it remains known that the stop
    // was worked out.
    if (programme.open_end)
        add.bind_null(4);
    else
        add.bind(4, programme.stop);
    add.bind(5, programme.open_end ? 1 : 0).bind(6, programme.length);
    // Long ended: only its times are needed, to end the programme before it.
    bool ended = !programme.open_end && programme.stop < _now - KEEP_ENDED_SECONDS;
    // With `_now` at 1000000 the limit is 913600: a stop of 913599 loses its title and details,
    // one of 913600 keeps them.
    add.bind(7, ended ? std::string_view("") : std::string_view(programme.title)).run();
    if (ended ||
        (programme.sub_title.empty() && programme.description.empty() &&
         programme.category.empty() && programme.episode_num.empty() && programme.icon.empty()))
        return;
    _store->add_details.bind(1, seq)
        .bind_text_or_null(2, programme.sub_title)
        .bind_text_or_null(3, programme.description)
        .bind_text_or_null(4, programme.category)
        .bind_text_or_null(5, programme.episode_num)
        .bind_text_or_null(6, programme.icon)
        .run();
}

// Keeps a name count for each channel, as a later document may add names to a channel that already
// exists. With three channels `_next_key` is 4, the list has three entries, and key 3 is found at
// index 2.
GuideWriter::Mark GuideWriter::mark() const
{
    Mark mark{_seq, _next_key, _programmes, _refused, {}};
    mark.names.resize(static_cast<size_t>(_next_key - 1));
    for (const auto &[id, slot] : _slots)
        mark.names[static_cast<size_t>(slot.key - 1)] = slot.names;
    return mark;
}

// Takes out everything numbered after the mark: programmes by seq, new channels by key, and new
// names of older channels by position. The mark must come from this writer, and none taken after
// it may be used once this has run.
void GuideWriter::rollback(const Mark &mark)
{
    SqliteDatabase &db = _store->db;
    SqliteStatement(db, "DELETE FROM programme_details WHERE seq > ?1").bind(1, mark.seq).run();
    // Here seq is only the last part of the key, so this searches the whole table, unlike the
    // details above.
    SqliteStatement(db, "DELETE FROM programmes WHERE seq > ?1").bind(1, mark.seq).run();
    SqliteStatement(db, "DELETE FROM display_names WHERE channel >= ?1")
        .bind(1, mark.next_key)
        .run();
    SqliteStatement(db, "DELETE FROM channels WHERE key >= ?1").bind(1, mark.next_key).run();
    SqliteStatement names(db, "DELETE FROM display_names WHERE channel = ?1 AND position >= ?2");
    for (auto slot = _slots.begin(); slot != _slots.end();) {
        if (slot->second.key >= mark.next_key) {
            slot = _slots.erase(slot);
            continue;
        }
        // If the channel had 2 names at the mark and has 5 now, positions 2, 3 and 4 go.
        int64_t before = mark.names[static_cast<size_t>(slot->second.key - 1)];
        if (slot->second.names > before) {
            names.bind(1, slot->second.key).bind(2, before).run();
            slot->second.names = before;
        }
        ++slot;
    }
    // The numbers are used again for the next document, which is possible because their rows are
    // gone and keeps the keys without gaps.
    _seq = mark.seq;
    _next_key = mark.next_key;
    _programmes = mark.programmes;
    _refused = mark.refused;
}

// Walks each channel twice: once to decide which rows stay and with which stop, once to pack those
// that stayed. Returns the number of programmes left.
int64_t GuideWriter::settle()
{
    SqliteDatabase &db = _store->db;
    SqliteStatement rows(db, "SELECT start, seq, stop, open_end, length FROM programmes "
                             "WHERE channel = ?1 AND (start, seq) > (?2, ?3) "
                             "ORDER BY start, seq LIMIT ?4");
    SqliteStatement set_stop(db, "UPDATE programmes SET stop = ?4 "
                                 "WHERE channel = ?1 AND start = ?2 AND seq = ?3");
    SqliteStatement drop(db,
                         "DELETE FROM programmes WHERE channel = ?1 AND start = ?2 AND seq = ?3");
    SqliteStatement drop_details(db, "DELETE FROM programme_details WHERE seq = ?1");
    SqliteStatement settled(db, "SELECT start, seq, stop, open_end, title FROM programmes "
                                "WHERE channel = ?1 AND (start, seq) > (?2, ?3) "
                                "ORDER BY start, seq LIMIT ?4");
    SqliteStatement add_block(db, "INSERT INTO timeline_blocks (channel, reach, block, "
                                  "programmes) VALUES (?1, ?2, ?3, ?4)");
    int64_t kept = _programmes;
    std::vector<SettleDecision> decisions;
    for (int64_t key = 1; key < _next_key; ++key) {
        // A new settler for each channel, so no end time carries over from another one.
        ProgrammeSettler settler(_now - KEEP_ENDED_SECONDS);
        auto row = [&](SqliteStatement &read) {
            SettleRow settle_row;
            settle_row.start = read.integer(0);
            settle_row.seq = read.integer(1);
            if (read.integer(3) == 0)
                settle_row.stop = read.integer(2);
            settle_row.length = read.integer(4);
            settler.push(settle_row, decisions);
        };
        walk_channel(rows, key, row, [&](bool last) {
            if (last)
                settler.finish(decisions);
            // A row without a stop may be decided a batch after it was read, so each decision
            // carries the start and seq that find it. Both statements take these as the same
            // parameters, and only the update needs a fourth.
            for (const SettleDecision &decision : decisions) {
                SqliteStatement &change = decision.drop ? drop : set_stop;
                change.bind(1, key).bind(2, decision.start).bind(3, decision.seq);
                if (!decision.drop)
                    change.bind(4, decision.stop);
                change.run();
                if (decision.drop) {
                    drop_details.bind(1, decision.seq).run();
                    --kept;
                }
            }
            decisions.clear();
        });
        // Has to wait until the last decisions are applied: by then every row left has a stop and
        // none overlap.
        pack_timeline(settled, add_block, key);
    }
    return kept;
}

// Ends the writer's use: the store is closed here, so nothing can be added afterwards. The order
// matters, as the counts stored in `meta` are known only after settling.
GuideInfo GuideWriter::commit(std::string sources, int64_t skipped)
{
    GuideInfo info;
    info.programmes = settle();
    info.channels = static_cast<int64_t>(_slots.size());
    info.skipped = skipped + _refused;
    info.sources = std::move(sources);
    info.fetched_at = _now;
    {
        // The block destroys the statement before the database is closed, since sqlite3_close_v2
        // keeps a connection open while one of its statements lives.
        SqliteStatement meta(_store->db, "INSERT INTO meta (key, value) VALUES (?1, ?2)");
        meta.bind(1, "schema").bind(2, GUIDE_SCHEMA_VERSION).run();
        meta.bind(1, "fetched_at").bind(2, info.fetched_at).run();
        meta.bind(1, "sources").bind(2, info.sources).run();
        meta.bind(1, "channels").bind(2, info.channels).run();
        meta.bind(1, "programmes").bind(2, info.programmes).run();
        meta.bind(1, "skipped").bind(2, info.skipped).run();
    }
    _store->db.exec("COMMIT");
    // Closing releases the exclusive lock and the file itself before the move.
    _store.reset();
    replace_file(_temporary, _target);
    // Set only after the move, so a failure up to there lets the destructor remove the temporary
    // file. If the folder sync below throws, the new guide is already in place.
    _committed = true;
    sync_folder(_target.parent_path());
    return info;
}

} // namespace orvalis
