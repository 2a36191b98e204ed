#include "catalog/catalog.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "base/json_writer.h"
#include "base/side_by_side.h"
#include "base/snapshot_file.h"
#include "catalog/search_rules.h"

namespace orvalis {

namespace {

// The fields of an entry's record, in this order, each as a variable-length
// size and its bytes.  The first three, which the grid, the filters and the
// sorts read for every entry, lie in the piece's arena after the offset of
// the rest; the rest, read only for the entries a user looks at or plays,
// lie in a second arena that a catalogue read back from its snapshot leaves
// in the file until they are read.  Addresses and identifiers keep only
// what follows their shared prefix; the content type is written only when
// it is not one of the four known ones.
enum Field { NAME, NUMBER, RELEASE_DATE, URL, LOGO, TVG_ID, PLOT, SEARCH_TERMS, CONTENT_TYPE };
constexpr int HOT_FIELDS = RELEASE_DATE + 1;

struct Entry {
    uint64_t id;
    uint32_t text;  // the record's offset in its piece's arena of read-often fields
    uint32_t words; // its search words' offset in its piece's word buffer
    uint32_t group;
    uint32_t rating;
    uint16_t url_prefix; // in its piece's prefixes; 0 for none
    uint16_t logo_prefix;
    uint16_t tvg_prefix;
    ContentKind kind;
    uint8_t adult; // ADULT_* bits: a stored flag wins over the rule
};
static_assert(sizeof(Entry) == 32);

// The adult rule reads the group through the table, so renaming groups
// (a provider's category numbers becoming names) keeps it right.
constexpr uint8_t ADULT_NAME = 1;   // the name alone makes the entry adult
constexpr uint8_t ADULT_STORED = 2; // a stored flag decides, in the next bit
constexpr uint8_t ADULT_STORED_TRUE = 4;

constexpr std::string_view KIND_NAMES[] = {"live", "movie", "series", "episode"};

// A prefix shorter than this costs more to look up than it saves.
constexpr size_t MIN_PREFIX = 8;
// Below this many bytes of search words one thread scans them faster than
// several.
constexpr size_t PARALLEL_SEARCH_BYTES = size_t(4) << 20;

void put_size(PageBuffer &out, size_t size)
{
    while (size >= 0x80) {
        out.push_back(static_cast<char>(size | 0x80));
        size >>= 7;
    }
    out.push_back(static_cast<char>(size));
}

size_t take_size(const char *&at)
{
    size_t size = 0;
    for (int shift = 0;; shift += 7) {
        auto byte = static_cast<unsigned char>(*at++);
        size |= static_cast<size_t>(byte & 0x7F) << shift;
        if (byte < 0x80)
            return size;
    }
}

// A size read without passing `end`; false when it would.
bool take_size_within(const char *&at, const char *end, size_t &size)
{
    size = 0;
    for (int shift = 0;; shift += 7) {
        if (at == end || shift > 63)
            return false;
        auto byte = static_cast<unsigned char>(*at++);
        size |= static_cast<size_t>(byte & 0x7F) << shift;
        if (byte < 0x80)
            return true;
    }
}

// The next field of a record in the second arena, or nothing past its end.
// Those records are never walked whole when a snapshot is read (that would
// bring them into memory), so each read checks its bounds.
std::string_view take_field_within(const char *&at, const char *end)
{
    size_t size = 0;
    if (!take_size_within(at, end, size) || size > static_cast<size_t>(end - at)) {
        at = end;
        return {};
    }
    std::string_view text(at, size);
    at += size;
    return text;
}

// Values many entries share, each kept once.  The table remembers the last
// value looked up: neighbouring entries mostly share their group and prefixes.
class InternTable
{
  public:
    struct Value {
        std::string text;
        std::string words; // its search words
        bool adult = false;
    };

    explicit InternTable(size_t limit = UINT32_MAX) : _limit(limit) {}

    // The value's number, or `limit` when the table is full.
    uint32_t intern(std::string_view text, bool with_rules)
    {
        return intern(text, with_rules, _last);
    }
    // The same, remembering the value in `last`: texts of one kind (say, the
    // addresses' prefixes) repeat from entry to entry when other kinds
    // between them differ.
    uint32_t intern(std::string_view text, bool with_rules, uint32_t &last)
    {
        if (std::optional<uint32_t> known = find(text, last))
            return *known;
        if (_values.size() >= _limit)
            return static_cast<uint32_t>(_limit);
        Value value{std::string(text), {}, false};
        if (with_rules) {
            append_words_of(value.words, text);
            value.adult = is_adult_group(text);
        }
        return last = _keep(std::move(value));
    }
    // The value's number if the table has it.
    std::optional<uint32_t> find(std::string_view text, uint32_t &last) const
    {
        if (last < _texts.size() && _texts[last] == text)
            return last;
        auto found = _ids.find(text);
        if (found == _ids.end())
            return std::nullopt;
        return last = found->second;
    }
    // The same value from another table, with what the rules made of it.
    uint32_t adopt(const Value &value)
    {
        auto found = _ids.find(value.text);
        if (found != _ids.end())
            return found->second;
        return _keep(value);
    }
    // Adds a value as a table kept before had it; false when the table
    // already holds its text or is full.
    bool append(Value value)
    {
        if (_values.size() >= _limit || _ids.contains(value.text))
            return false;
        _keep(std::move(value));
        return true;
    }
    const Value &operator[](uint32_t id) const { return _values[id]; }
    // The value's text, without the deque's indexing: records are written
    // by the hundred thousand.
    std::string_view text(uint32_t id) const { return _texts[id]; }
    size_t size() const { return _values.size(); }
    // Forgets the values from number `count` on.
    void truncate(size_t count)
    {
        while (_values.size() > count) {
            _ids.erase(_values.back().text);
            _values.pop_back();
            _texts.pop_back();
        }
        if (_last >= count)
            _last = UINT32_MAX;
    }

  private:
    // Adds a value the table does not hold yet; its number.
    uint32_t _keep(Value value)
    {
        const Value &kept = _values.emplace_back(std::move(value));
        auto id = static_cast<uint32_t>(_values.size() - 1);
        _ids.emplace(kept.text, id);
        _texts.push_back(kept.text);
        return id;
    }

    // A deque never moves its values, so the keys may view them.
    std::deque<Value> _values;
    std::unordered_map<std::string_view, uint32_t> _ids;
    // The values' texts by number, for the look-up of the last one, which
    // indexing the deque makes slow.
    std::vector<std::string_view> _texts;
    size_t _limit;
    uint32_t _last = UINT32_MAX;
};

// The prefixes of one kind of text: the last one kept, and the last one
// seen once, which is kept when it comes again.
struct PrefixKind {
    uint32_t last = 0;
    std::string pending;
};

// Entries of one arena.  A catalogue is one piece unless a reader filled
// several at once or its texts outgrew 32-bit offsets.
struct Piece {
    uint32_t first = 0;
    PageArray<Entry> entries;
    PageBuffer text;
    PageBuffer cold;               // the rest of each record, as filled here
    SnapshotBytes cold_read_back;  // or as read back from a snapshot
    PageBuffer words;              // each entry's search words and a space
    SnapshotBytes words_read_back; // or as read back: untouched until a search
    bool read_back = false;        // read from a snapshot: nothing is added to it
    // Number 0 stands for no prefix.
    InternTable prefixes{UINT16_MAX};
    // What the addresses, the logos and the guide identifiers each saw last.
    PrefixKind prefix_kinds[3];

    Piece() { prefixes.intern({}, false); }

    std::string_view cold_text() const { return read_back ? cold_read_back.view() : cold.view(); }
    std::string_view words_text() const
    {
        return read_back ? words_read_back.view() : words.view();
    }

    std::string_view words_of(uint32_t local) const
    {
        size_t start = entries[local].words;
        size_t end = local + 1 < entries.size() ? entries[local + 1].words : words_text().size();
        return words_text().substr(start, end - start - 1);
    }
};

} // namespace

struct Catalog::Data {
    std::vector<Piece> pieces;
    InternTable groups;
    InternTable ratings;
    size_t size = 0;

    // The piece that has room for a record and search words of these sizes.
    Piece &open_piece(size_t text_bytes, size_t word_bytes)
    {
        if (pieces.empty() || pieces.back().read_back ||
            pieces.back().text.size() > UINT32_MAX - text_bytes ||
            pieces.back().cold.size() > UINT32_MAX - text_bytes ||
            pieces.back().words.size() > UINT32_MAX - word_bytes) {
            Piece &piece = pieces.emplace_back();
            piece.first = static_cast<uint32_t>(size);
        }
        return pieces.back();
    }

    std::pair<const Piece *, uint32_t> locate(Index index) const
    {
        if (pieces.size() == 1)
            return {&pieces[0], index};
        auto after = std::upper_bound(pieces.begin(), pieces.end(), index,
                                      [](Index i, const Piece &piece) { return i < piece.first; });
        const Piece &piece = *std::prev(after);
        return {&piece, index - piece.first};
    }
};

namespace {

struct Located {
    const Piece &piece;
    const Entry &entry;
};

Located locate(const Catalog::Data &data, uint32_t index)
{
    auto [piece, local] = data.locate(index);
    return {*piece, piece->entries[local]};
}

bool is_adult(const Catalog::Data &data, const Entry &entry)
{
    if (entry.adult & ADULT_STORED)
        return entry.adult & ADULT_STORED_TRUE;
    return (entry.adult & ADULT_NAME) || data.groups[entry.group].adult;
}

// Where the rest of the record starts in the piece's second arena.
const char *cold_record(const Piece &piece, const Entry &entry)
{
    const char *at = piece.text.data() + entry.text;
    size_t offset = take_size(at);
    std::string_view cold = piece.cold_text();
    return cold.data() + std::min(offset, cold.size());
}

std::string_view field_of(const Piece &piece, const Entry &entry, Field field)
{
    if (field >= HOT_FIELDS) {
        const char *at = cold_record(piece, entry);
        std::string_view cold = piece.cold_text();
        const char *end = cold.data() + cold.size();
        for (int i = HOT_FIELDS; i < field; ++i)
            take_field_within(at, end);
        return take_field_within(at, end);
    }
    const char *at = piece.text.data() + entry.text;
    take_size(at);
    for (int i = 0; i < field; ++i)
        at += take_size(at);
    size_t size = take_size(at);
    return {at, size};
}

void append_prefixed(std::string &out, const Piece &piece, uint16_t prefix, std::string_view rest)
{
    out.append(piece.prefixes.text(prefix)).append(rest);
}

std::string prefixed(const Piece &piece, uint16_t prefix, std::string_view rest)
{
    std::string text;
    text.reserve(piece.prefixes.text(prefix).size() + rest.size());
    append_prefixed(text, piece, prefix, rest);
    return text;
}

// Splits `text` after the last `separator`, interning what comes before.
// A prefix is kept only once it repeats: most public playlists give each
// address a folder of its own, which a table would hold for nothing.
std::pair<uint16_t, std::string_view> split_prefix(InternTable &prefixes, PrefixKind &kind,
                                                   std::string_view text, char separator)
{
    size_t cut = text.rfind(separator);
    if (cut == std::string_view::npos || cut + 1 < MIN_PREFIX)
        return {0, text};
    std::string_view prefix = text.substr(0, cut + 1);
    std::optional<uint32_t> known = prefixes.find(prefix, kind.last);
    if (!known && kind.pending != prefix) {
        kind.pending.assign(prefix);
        return {0, text};
    }
    uint32_t id = known ? *known : prefixes.intern(prefix, false, kind.last);
    if (id > UINT16_MAX - 1)
        return {0, text};
    return {static_cast<uint16_t>(id), text.substr(cut + 1)};
}

// Whether one term occurs in an entry's search text.
struct TermHits {
    std::string_view term;
    std::vector<char> groups;
    std::vector<char> ratings;
    bool kinds[5] = {};
};

TermHits term_hits(const Catalog::Data &data, std::string_view term)
{
    TermHits hits{term, {}, {}, {}};
    hits.groups.resize(data.groups.size());
    for (size_t g = 0; g < data.groups.size(); ++g)
        hits.groups[g] = contains_term(data.groups[static_cast<uint32_t>(g)].words, term);
    hits.ratings.resize(data.ratings.size());
    for (size_t r = 0; r < data.ratings.size(); ++r)
        hits.ratings[r] = contains_term(data.ratings[static_cast<uint32_t>(r)].words, term);
    for (size_t k = 0; k < std::size(KIND_NAMES); ++k)
        hits.kinds[k] = contains_term(content_search_terms(KIND_NAMES[k]), term);
    return hits;
}

bool shared_hit(const TermHits &hits, const Entry &entry)
{
    return hits.groups[entry.group] || hits.ratings[entry.rating] ||
           hits.kinds[static_cast<size_t>(entry.kind)];
}

bool any_shared_hit(const TermHits &hits)
{
    return std::find(hits.groups.begin(), hits.groups.end(), 1) != hits.groups.end() ||
           std::find(hits.ratings.begin(), hits.ratings.end(), 1) != hits.ratings.end() ||
           std::find(std::begin(hits.kinds), std::end(hits.kinds), true) != std::end(hits.kinds);
}

// Adds the entries of [begin, end) of a piece that hold every term, in
// order.  The first term is found by scanning the stretch's words; the
// others are checked only in the entries that hold it.
void search_entries(const Piece &piece, uint32_t begin, uint32_t end,
                    const std::vector<TermHits> &hits, std::vector<Catalog::Index> &found)
{
    if (begin >= end)
        return;
    const TermHits &first = hits.front();
    auto holds_the_others = [&](uint32_t local) {
        const Entry &entry = piece.entries[local];
        return std::all_of(hits.begin() + 1, hits.end(), [&](const TermHits &other) {
            return shared_hit(other, entry) || contains_term(piece.words_of(local), other.term);
        });
    };
    std::string_view words = piece.words_text();
    if (end < piece.entries.size())
        words = words.substr(0, piece.entries[end].words);
    std::vector<uint32_t> scanned;
    uint32_t entry = begin;
    for (size_t at = find_term(words, first.term, piece.entries[begin].words);
         at != std::string_view::npos;) {
        while (entry + 1 < end && piece.entries[entry + 1].words <= at)
            ++entry;
        scanned.push_back(entry);
        if (entry + 1 >= end)
            break;
        at = find_term(words, first.term, piece.entries[entry + 1].words);
    }
    // Only when the first term also names a group, a rating or a kind can an
    // entry whose words lack it be found.
    if (!any_shared_hit(first)) {
        for (uint32_t local : scanned)
            if (holds_the_others(local))
                found.push_back(piece.first + local);
        return;
    }
    size_t next = 0;
    for (uint32_t local = begin; local < end; ++local) {
        bool hit = next < scanned.size() && scanned[next] == local;
        next += hit;
        if ((hit || shared_hit(first, piece.entries[local])) && holds_the_others(local))
            found.push_back(piece.first + local);
    }
}

} // namespace

ContentKind content_kind(std::string_view content_type)
{
    for (size_t k = 0; k < std::size(KIND_NAMES); ++k)
        if (content_type == KIND_NAMES[k])
            return static_cast<ContentKind>(k);
    return ContentKind::OTHER;
}

EntryFields EntryFields::of(const Channel &channel)
{
    return {channel.name,         channel.url,          channel.group,
            channel.logo,         channel.tvg_id,       channel.number,
            channel.content_type, channel.plot,         channel.rating,
            channel.release_date, channel.search_terms, static_cast<int8_t>(channel.is_adult())};
}

std::optional<StoredRecord> read_record(simdjson::dom::element record)
{
    simdjson::dom::object object;
    if (record.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    StoredRecord stored;
    EntryFields &fields = stored.fields;
    std::string_view *texts[] = {&fields.name,         &fields.url,         &fields.group,
                                 &fields.logo,         &fields.tvg_id,      &fields.number,
                                 &fields.content_type, &fields.plot,        &fields.rating,
                                 &fields.release_date, &fields.search_terms};
    static constexpr std::string_view TEXT_KEYS[] = {
        "name",         "url",  "group",  "logo",         "tvg_id",      "number",
        "content_type", "plot", "rating", "release_date", "search_terms"};
    enum { FAVORITE = std::size(TEXT_KEYS), LAST_PLAYED, ADULT, KEY_COUNT };
    // One pass over the fields; as with a lookup by key, the first of
    // repeated keys counts.
    uint32_t seen = 0;
    bool has_name = false, has_url = false;
    for (auto [key, value] : object) {
        size_t which = 0;
        while (which < std::size(TEXT_KEYS) && TEXT_KEYS[which] != key)
            ++which;
        if (which == std::size(TEXT_KEYS)) {
            which = key == "favorite"      ? FAVORITE
                    : key == "last_played" ? LAST_PLAYED
                    : key == "adult"       ? ADULT
                                           : KEY_COUNT;
        }
        if (which == KEY_COUNT || seen & (1u << which))
            continue;
        seen |= 1u << which;
        bool flag;
        double number;
        if (which < std::size(TEXT_KEYS)) {
            std::string_view text;
            if (value.get_string().get(text) == simdjson::SUCCESS) {
                *texts[which] = text;
                has_name |= which == 0;
                has_url |= which == 1;
            }
        } else if (which == FAVORITE) {
            if (value.get_bool().get(flag) == simdjson::SUCCESS)
                stored.favorite = flag;
        } else if (which == LAST_PLAYED) {
            if (value.get_double().get(number) == simdjson::SUCCESS && std::isfinite(number))
                stored.last_played = number;
        } else if (value.get_bool().get(flag) == simdjson::SUCCESS) {
            fields.adult = flag ? 1 : 0;
        }
    }
    if (!has_name || !has_url)
        return std::nullopt;
    return stored;
}

Catalog::Catalog() : _data(std::make_unique<Data>()) {}
Catalog::Catalog(Catalog &&other) : _data(std::make_unique<Data>())
{
    std::swap(_data, other._data);
}
Catalog &Catalog::operator=(Catalog &&other) noexcept
{
    std::swap(_data, other._data);
    return *this;
}
Catalog::~Catalog() = default;

size_t Catalog::size() const
{
    return _data->size;
}

void Catalog::reserve(size_t entries, size_t text_bytes)
{
    Piece &piece = _data->open_piece(0, 0);
    piece.entries.reserve(piece.entries.size() + entries);
    piece.text.reserve(piece.text.size() + std::min<size_t>(text_bytes, UINT32_MAX));
    piece.cold.reserve(piece.cold.size() + std::min<size_t>(text_bytes, UINT32_MAX));
    piece.words.reserve(piece.words.size() + std::min<size_t>(text_bytes, UINT32_MAX));
}

Catalog::Index Catalog::add(const EntryFields &fields)
{
    Data &data = *_data;
    if (data.size >= UINT32_MAX)
        throw std::length_error("a catalogue holds at most 2^32 - 1 entries");

    // One buffer per thread: a catalogue is built entry by entry.
    thread_local std::string words;
    words.clear();
    append_words_of(words, fields.name);
    uint8_t adult = fields.adult >= 0 ? ADULT_STORED | (fields.adult ? ADULT_STORED_TRUE : 0)
                    : is_adult_name(fields.name, words) ? ADULT_NAME
                                                        : 0;
    for (std::string_view text : {fields.number, fields.release_date, fields.search_terms,
                                  first_code_points(fields.plot, MAX_PLOT_SEARCHED)})
        append_words_of(words, text);

    // The longest the record can be: each size takes at most ten bytes.
    size_t most = fields.name.size() + fields.url.size() + fields.logo.size() +
                  fields.tvg_id.size() + fields.number.size() + fields.plot.size() +
                  fields.release_date.size() + fields.search_terms.size() +
                  fields.content_type.size() + 10 * 9;
    Piece &piece = data.open_piece(most, words.size() + 1);
    Entry entry{};
    entry.id = identifier_of(fields.tvg_id, fields.name, fields.url);
    entry.text = static_cast<uint32_t>(piece.text.size());
    entry.words = static_cast<uint32_t>(piece.words.size());
    entry.group = data.groups.intern(fields.group, true);
    entry.rating = data.ratings.intern(fields.rating, true);
    entry.kind = content_kind(fields.content_type);
    entry.adult = adult;
    std::string_view url, logo, tvg_id;
    std::tie(entry.url_prefix, url) =
        split_prefix(piece.prefixes, piece.prefix_kinds[0], fields.url, '/');
    std::tie(entry.logo_prefix, logo) =
        split_prefix(piece.prefixes, piece.prefix_kinds[1], fields.logo, '/');
    std::tie(entry.tvg_prefix, tvg_id) =
        split_prefix(piece.prefixes, piece.prefix_kinds[2], fields.tvg_id, ':');
    put_size(piece.text, piece.cold.size());
    for (std::string_view text : {fields.name, fields.number, fields.release_date}) {
        put_size(piece.text, text.size());
        piece.text.append(text);
    }
    for (std::string_view text : {url, logo, tvg_id, fields.plot, fields.search_terms}) {
        put_size(piece.cold, text.size());
        piece.cold.append(text);
    }
    if (entry.kind == ContentKind::OTHER) {
        put_size(piece.cold, fields.content_type.size());
        piece.cold.append(fields.content_type);
    }
    piece.words.append(words);
    piece.words.push_back(' ');
    piece.entries.push_back(entry);
    return static_cast<Index>(data.size++);
}

void Catalog::append(Catalog &&other)
{
    Data &data = *_data;
    Data &from = *other._data;
    if (from.size > UINT32_MAX - data.size)
        throw std::length_error("a catalogue holds at most 2^32 - 1 entries");
    std::vector<uint32_t> groups(from.groups.size());
    for (size_t g = 0; g < groups.size(); ++g)
        groups[g] = data.groups.adopt(from.groups[static_cast<uint32_t>(g)]);
    std::vector<uint32_t> ratings(from.ratings.size());
    for (size_t r = 0; r < ratings.size(); ++r)
        ratings[r] = data.ratings.adopt(from.ratings[static_cast<uint32_t>(r)]);
    for (Piece &piece : from.pieces) {
        if (piece.entries.empty())
            continue;
        for (Entry &entry : piece.entries) {
            entry.group = groups[entry.group];
            entry.rating = ratings[entry.rating];
        }
        piece.first = static_cast<uint32_t>(data.size);
        data.size += piece.entries.size();
        data.pieces.push_back(std::move(piece));
    }
    other = Catalog();
}

Catalog::Mark Catalog::mark() const
{
    const Data &data = *_data;
    Mark mark{data.size,          data.pieces.size(), 0, 0, 0, 0, 0,
              data.groups.size(), data.ratings.size()};
    if (!data.pieces.empty()) {
        const Piece &piece = data.pieces.back();
        mark.entries = piece.entries.size();
        mark.text = piece.text.size();
        mark.cold = piece.cold.size();
        mark.words = piece.words.size();
        mark.prefixes = piece.prefixes.size();
    }
    return mark;
}

void Catalog::roll_back(const Mark &mark)
{
    Data &data = *_data;
    data.pieces.resize(std::min(data.pieces.size(), mark.pieces));
    if (!data.pieces.empty()) {
        Piece &piece = data.pieces.back();
        piece.entries.truncate(mark.entries);
        piece.text.resize(std::min(piece.text.size(), mark.text));
        piece.cold.resize(std::min(piece.cold.size(), mark.cold));
        piece.words.resize(std::min(piece.words.size(), mark.words));
        piece.prefixes.truncate(mark.prefixes);
        for (PrefixKind &kind : piece.prefix_kinds)
            if (kind.last >= mark.prefixes)
                kind.last = 0;
    }
    data.groups.truncate(mark.groups);
    data.ratings.truncate(mark.ratings);
    data.size = mark.size;
}

void Catalog::rename_groups(const std::function<std::string(std::string_view)> &rename)
{
    Data &data = *_data;
    InternTable renamed;
    std::vector<uint32_t> ids(data.groups.size());
    for (size_t g = 0; g < ids.size(); ++g)
        ids[g] = renamed.intern(rename(data.groups[static_cast<uint32_t>(g)].text), true);
    for (Piece &piece : data.pieces)
        for (Entry &entry : piece.entries)
            entry.group = ids[entry.group];
    std::swap(data.groups, renamed);
}

void Catalog::seal()
{
    for (Piece &piece : _data->pieces) {
        piece.entries.trim();
        piece.text.trim();
        piece.cold.trim();
        piece.words.trim();
    }
}

namespace {

void write_table(SnapshotWriter &out, const InternTable &table, bool with_rules)
{
    out.number(table.size());
    for (uint32_t id = 0; id < table.size(); ++id) {
        out.text(table[id].text);
        if (with_rules) {
            out.text(table[id].words);
            out.number(table[id].adult);
        }
    }
}

bool read_table(SnapshotReader &in, InternTable &table, bool with_rules)
{
    std::optional<uint64_t> count = in.number();
    if (!count)
        return false;
    for (uint64_t i = 0; i < *count; ++i) {
        std::optional<std::string_view> text = in.text();
        if (!text)
            return false;
        InternTable::Value value{std::string(*text), {}, false};
        if (with_rules) {
            std::optional<std::string_view> words = in.text();
            std::optional<uint64_t> adult = in.number();
            if (!words || !adult || *adult > 1)
                return false;
            value.words = *words;
            value.adult = *adult == 1;
        }
        if (!table.append(std::move(value)))
            return false;
    }
    return true;
}

// Whether the record at `at` starts with the offset of its rest in the
// second arena, within `cold_size`, and holds the sizes and texts of its
// read-often fields within the arena, read as `take_size` reads them.  The
// rest is checked as it is read.
bool record_fits(const PageBuffer &text, size_t at, size_t cold_size)
{
    const char *p = text.data() + at;
    const char *end = text.data() + text.size();
    size_t size = 0;
    if (!take_size_within(p, end, size) || size > cold_size)
        return false;
    for (int f = 0; f < HOT_FIELDS; ++f) {
        if (!take_size_within(p, end, size) || size > static_cast<size_t>(end - p))
            return false;
        p += size;
    }
    return true;
}

// Whether every number of the piece's entries lies within its tables and
// buffers, so that reading any entry stays inside them.
bool piece_fits(const Piece &piece, size_t groups, size_t ratings)
{
    const PageBuffer &text = piece.text;
    size_t prefixes = piece.prefixes.size();
    if (prefixes == 0 || !piece.prefixes.text(0).empty() || text.size() > UINT32_MAX ||
        piece.words_text().size() > UINT32_MAX || piece.entries.bytes().size() % sizeof(Entry) != 0)
        return false;
    size_t cold_size = piece.cold_text().size();
    size_t words_before = 0;
    for (size_t i = 0; i < piece.entries.size(); ++i) {
        const Entry &entry = piece.entries[i];
        auto kind = static_cast<uint8_t>(entry.kind);
        // Every entry's words end in a space, so they start past the last one's.
        if (kind > static_cast<uint8_t>(ContentKind::OTHER) || entry.group >= groups ||
            entry.rating >= ratings || entry.url_prefix >= prefixes ||
            entry.logo_prefix >= prefixes || entry.tvg_prefix >= prefixes ||
            (i > 0 && entry.words <= words_before) || entry.words >= piece.words_text().size() ||
            entry.text >= text.size() || !record_fits(text, entry.text, cold_size))
            return false;
        words_before = entry.words;
    }
    return true;
}

} // namespace

void Catalog::write_store(SnapshotWriter &out) const
{
    const Data &data = *_data;
    write_table(out, data.groups, true);
    write_table(out, data.ratings, true);
    out.number(data.size);
    out.number(data.pieces.size());
    for (const Piece &piece : data.pieces) {
        out.number(piece.first);
        write_table(out, piece.prefixes, false);
        out.blob(piece.entries.bytes().view());
        out.blob(piece.text.view());
        out.blob(piece.cold_text());
        out.blob(piece.words_text());
    }
}

std::optional<Catalog> Catalog::read_store(SnapshotReader &in)
{
    Catalog catalog;
    Data &data = *catalog._data;
    std::optional<uint64_t> size, pieces;
    if (!read_table(in, data.groups, true) || !read_table(in, data.ratings, true) ||
        !(size = in.number()) || *size > UINT32_MAX || !(pieces = in.number()))
        return std::nullopt;
    size_t total = 0;
    for (uint64_t p = 0; p < *pieces; ++p) {
        std::optional<uint64_t> first = in.number();
        if (first != total)
            return std::nullopt;
        Piece &piece = data.pieces.emplace_back();
        piece.first = static_cast<uint32_t>(total);
        piece.prefixes = InternTable(UINT16_MAX);
        piece.read_back = true;
        if (!read_table(in, piece.prefixes, false) || !in.blob(piece.entries.bytes()) ||
            !in.blob(piece.text) || !in.blob(piece.cold_read_back) ||
            !in.blob(piece.words_read_back) ||
            !piece_fits(piece, data.groups.size(), data.ratings.size()))
            return std::nullopt;
        total += piece.entries.size();
        if (total > *size)
            return std::nullopt;
    }
    if (total != *size || !in.finished())
        return std::nullopt;
    data.size = total;
    return catalog;
}

void Catalog::for_each_identity(const std::function<void(Index, uint64_t, ContentKind)> &each) const
{
    for (const Piece &piece : _data->pieces)
        for (uint32_t local = 0; local < piece.entries.size(); ++local)
            each(piece.first + local, piece.entries[local].id, piece.entries[local].kind);
}

void Catalog::prepare_search() const
{
    for (const Piece &piece : _data->pieces)
        piece.words_read_back.bring_in();
}

std::array<size_t, 5> Catalog::kind_counts() const
{
    std::array<size_t, 5> counts{};
    for (const Piece &piece : _data->pieces)
        for (const Entry &entry : piece.entries)
            ++counts[static_cast<size_t>(entry.kind)];
    return counts;
}

size_t Catalog::group_count() const
{
    return _data->groups.size();
}

std::string_view Catalog::group_name(uint32_t group) const
{
    return _data->groups.text(group);
}

uint32_t Catalog::group_of(Index index) const
{
    return locate(*_data, index).entry.group;
}

std::vector<Catalog::Index> Catalog::search(const std::vector<std::string> &terms) const
{
    std::vector<Index> found;
    if (terms.empty()) {
        found.resize(size());
        for (size_t i = 0; i < found.size(); ++i)
            found[i] = static_cast<Index>(i);
        return found;
    }
    // The scan goes first, leaving the fewest entries for the other terms:
    // a term that whole kinds of entries match ("pelicula", "tv") goes
    // last, and the longest of the others is usually the rarest.
    std::vector<TermHits> hits;
    for (const std::string &term : terms)
        hits.push_back(term_hits(*_data, term));
    auto rank = [](const TermHits &hit) {
        bool common =
            std::any_of(std::begin(hit.kinds), std::end(hit.kinds), [](bool k) { return k; });
        return std::pair(common, -static_cast<ptrdiff_t>(hit.term.size()));
    };
    std::stable_sort(hits.begin(), hits.end(),
                     [&](const auto &a, const auto &b) { return rank(a) < rank(b); });
    // Large catalogues are searched a stretch of entries per core: the scan
    // is bound by reading the words from memory.
    size_t word_bytes = 0;
    for (const Piece &piece : _data->pieces)
        word_bytes += piece.words_text().size();
    size_t workers = workers_for(word_bytes, PARALLEL_SEARCH_BYTES);
    std::vector<std::vector<Index>> parts(workers);
    for (const Piece &piece : _data->pieces) {
        // Stretches of equal bytes: live channels have few words, films many.
        auto entry_at_share = [&](size_t w) {
            size_t bytes = piece.words_text().size() * w / workers;
            const Entry *at =
                std::partition_point(piece.entries.begin(), piece.entries.end(),
                                     [bytes](const Entry &entry) { return entry.words < bytes; });
            return static_cast<uint32_t>(at - piece.entries.begin());
        };
        run_side_by_side(workers, [&](size_t w) {
            search_entries(piece, entry_at_share(w), entry_at_share(w + 1), hits, parts[w]);
        });
        for (std::vector<Index> &part : parts) {
            found.insert(found.end(), part.begin(), part.end());
            part.clear();
        }
    }
    return found;
}

bool Catalog::matches_search(Index index, const std::vector<std::string> &terms) const
{
    auto [piece, local] = _data->locate(index);
    const Entry &entry = piece->entries[local];
    std::string_view words = piece->words_of(local);
    return std::all_of(terms.begin(), terms.end(), [&](const std::string &term) {
        if (contains_term(words, term) || contains_term(_data->groups[entry.group].words, term) ||
            contains_term(_data->ratings[entry.rating].words, term))
            return true;
        return entry.kind != ContentKind::OTHER &&
               contains_term(content_search_terms(KIND_NAMES[static_cast<size_t>(entry.kind)]),
                             term);
    });
}

void Catalog::write_record(Index index, JsonWriter &out) const
{
    auto [piece, entry] = locate(*_data, index);
    thread_local std::string joined;
    const char *at = piece.text.data() + entry.text;
    auto next = [&at] {
        size_t size = take_size(at);
        std::string_view text(at, size);
        at += size;
        return text;
    };
    auto with_prefix = [&](uint16_t prefix, std::string_view rest) -> std::string_view {
        if (prefix == 0)
            return rest;
        joined.clear();
        append_prefixed(joined, piece, prefix, rest);
        return joined;
    };
    const char *cold = cold_record(piece, entry);
    const char *cold_end = piece.cold_text().data() + piece.cold_text().size();
    take_size(at);
    std::string_view name = next();
    std::string_view number = next();
    std::string_view release_date = next();
    std::string_view url = take_field_within(cold, cold_end);
    std::string_view logo = take_field_within(cold, cold_end);
    std::string_view tvg_id = take_field_within(cold, cold_end);
    std::string_view plot = take_field_within(cold, cold_end);
    std::string_view search_terms = take_field_within(cold, cold_end);
    std::string_view content_type = entry.kind == ContentKind::OTHER
                                        ? take_field_within(cold, cold_end)
                                        : KIND_NAMES[static_cast<size_t>(entry.kind)];
    out.begin_object();
    out.plain_field("name", name);
    out.plain_field("url", with_prefix(entry.url_prefix, url));
    out.plain_field("group", _data->groups.text(entry.group));
    out.plain_field("logo", with_prefix(entry.logo_prefix, logo));
    out.plain_field("tvg_id", with_prefix(entry.tvg_prefix, tvg_id));
    out.plain_field("number", number);
    out.plain_field("content_type", content_type);
    out.plain_field("plot", plot);
    out.plain_field("rating", _data->ratings.text(entry.rating));
    out.plain_field("release_date", release_date);
    out.plain_field("search_terms", search_terms);
    out.plain_key("adult").boolean(is_adult(*_data, entry));
    out.end_object();
}

std::string_view EntryView::name() const
{
    auto [piece, entry] = locate(*_catalog->_data, _index);
    return field_of(piece, entry, NAME);
}

std::string EntryView::url() const
{
    auto [piece, entry] = locate(*_catalog->_data, _index);
    return prefixed(piece, entry.url_prefix, field_of(piece, entry, URL));
}

std::string_view EntryView::group() const
{
    return _catalog->group_name(_catalog->group_of(_index));
}

std::string EntryView::logo() const
{
    auto [piece, entry] = locate(*_catalog->_data, _index);
    return prefixed(piece, entry.logo_prefix, field_of(piece, entry, LOGO));
}

std::string EntryView::tvg_id() const
{
    auto [piece, entry] = locate(*_catalog->_data, _index);
    return prefixed(piece, entry.tvg_prefix, field_of(piece, entry, TVG_ID));
}

std::string_view EntryView::number() const
{
    auto [piece, entry] = locate(*_catalog->_data, _index);
    return field_of(piece, entry, NUMBER);
}

std::string_view EntryView::content_type() const
{
    auto [piece, entry] = locate(*_catalog->_data, _index);
    if (entry.kind != ContentKind::OTHER)
        return KIND_NAMES[static_cast<size_t>(entry.kind)];
    return field_of(piece, entry, CONTENT_TYPE);
}

ContentKind EntryView::kind() const
{
    return locate(*_catalog->_data, _index).entry.kind;
}

std::string_view EntryView::plot() const
{
    auto [piece, entry] = locate(*_catalog->_data, _index);
    return field_of(piece, entry, PLOT);
}

std::string_view EntryView::rating() const
{
    return _catalog->_data->ratings.text(locate(*_catalog->_data, _index).entry.rating);
}

std::string_view EntryView::release_date() const
{
    auto [piece, entry] = locate(*_catalog->_data, _index);
    return field_of(piece, entry, RELEASE_DATE);
}

std::string_view EntryView::search_terms() const
{
    auto [piece, entry] = locate(*_catalog->_data, _index);
    return field_of(piece, entry, SEARCH_TERMS);
}

uint64_t EntryView::id() const
{
    return locate(*_catalog->_data, _index).entry.id;
}

std::string EntryView::id_text() const
{
    return identifier_text(id());
}

bool EntryView::is_adult() const
{
    return orvalis::is_adult(*_catalog->_data, locate(*_catalog->_data, _index).entry);
}

std::string EntryView::search_text() const
{
    return channel().search_text();
}

bool EntryView::matches_search(const std::vector<std::string> &terms) const
{
    return _catalog->matches_search(_index, terms);
}

Channel EntryView::channel() const
{
    Channel channel;
    channel.name = name();
    channel.url = url();
    channel.group = group();
    channel.logo = logo();
    channel.tvg_id = tvg_id();
    channel.number = number();
    channel.content_type = content_type();
    channel.plot = plot();
    channel.rating = rating();
    channel.release_date = release_date();
    channel.search_terms = search_terms();
    channel.set_adult(is_adult());
    return channel;
}

Catalog make_catalog(const std::vector<Channel> &channels)
{
    Catalog catalog;
    for (const Channel &channel : channels)
        catalog.add(channel);
    catalog.seal();
    return catalog;
}

std::vector<Channel> to_channels(const Catalog &catalog)
{
    std::vector<Channel> channels;
    channels.reserve(catalog.size());
    for (Catalog::Index i = 0; i < catalog.size(); ++i)
        channels.push_back(catalog[i].channel());
    return channels;
}

} // namespace orvalis
