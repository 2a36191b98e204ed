#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/page_buffer.h"
#include "catalog/channel.h"

namespace orvalis {

class JsonWriter;
class SnapshotReader;
class SnapshotWriter;

enum class ContentKind : uint8_t { LIVE, MOVIE, SERIES, EPISODE, OTHER };
ContentKind content_kind(std::string_view content_type);

// The texts of one entry as a reader found them: views into the reader's own
// buffers, needed only during the `add` call.
struct EntryFields {
    std::string_view name;
    std::string_view url;
    std::string_view group = DEFAULT_GROUP;
    std::string_view logo;
    std::string_view tvg_id;
    std::string_view number;
    std::string_view content_type = "live";
    std::string_view plot;
    std::string_view rating;
    std::string_view release_date;
    std::string_view search_terms;
    int8_t adult = -1; // a stored flag, or -1 to apply the rule

    static EntryFields of(const Channel &channel);
};

// A record of the stored form read back: its texts view the parser's
// document.  `favorite` and `last_played` only when the record carries them
// (files of older versions).
struct StoredRecord {
    EntryFields fields;
    std::optional<bool> favorite;
    std::optional<double> last_played;
};
// Nothing for a record that is not an object or lacks "name" or "url"; a
// value of the wrong type keeps the field's default.
std::optional<StoredRecord> read_record(simdjson::dom::element record);

class Catalog;

// One entry of a catalogue, read in place.  Valid while its catalogue lives.
class EntryView
{
  public:
    EntryView(const Catalog &catalog, uint32_t index) : _catalog(&catalog), _index(index) {}

    uint32_t index() const { return _index; }
    std::string_view name() const;
    std::string url() const;
    std::string_view group() const;
    std::string logo() const;
    std::string tvg_id() const;
    std::string_view number() const;
    std::string_view content_type() const;
    ContentKind kind() const;
    std::string_view plot() const;
    std::string_view rating() const;
    std::string_view release_date() const;
    std::string_view search_terms() const;

    // The identifier as the number its 16 hex digits spell, and as the text.
    uint64_t id() const;
    std::string id_text() const;
    bool is_adult() const;
    // Built on each call: search itself never needs it whole.
    std::string search_text() const;
    bool matches_search(const std::vector<std::string> &terms) const;
    // The record form, without favourite and last played (the library's).
    Channel channel() const;

  private:
    const Catalog *_catalog;
    uint32_t _index;
};

// The catalogue in memory: entries addressed by a 32-bit index, their texts
// in arenas, the values many entries share (groups, ratings, address and
// identifier prefixes) kept once, identifiers as 64-bit numbers, and the
// search words of all entries in contiguous buffers scanned whole.  Readers
// fill it with `add`; afterwards it does not change, so one catalogue can be
// shared between threads as a `std::shared_ptr<const Catalog>`.
class Catalog
{
  public:
    using Index = uint32_t;

    Catalog();
    Catalog(Catalog &&);
    Catalog &operator=(Catalog &&) noexcept;
    Catalog(const Catalog &) = delete;
    Catalog &operator=(const Catalog &) = delete;
    ~Catalog();

    // Room for about `entries` entries holding `text_bytes` bytes of text:
    // address space only, so an overestimate costs nothing.
    void reserve(size_t entries, size_t text_bytes);
    // Throws std::length_error past 2^32 - 1 entries.
    Index add(const EntryFields &fields);
    Index add(const Channel &channel) { return add(EntryFields::of(channel)); }
    // Moves `other`'s entries after this catalogue's, without copying their texts.
    void append(Catalog &&other);
    // How far the catalogue is filled, to go back to with `roll_back`.
    struct Mark {
        size_t size, pieces, entries, text, cold, words, prefixes, groups, ratings;
    };
    Mark mark() const;
    // Drops what was added since `mark`: its entries, and the groups,
    // ratings and prefixes that came with them.
    void roll_back(const Mark &mark);
    // Gives every group the name `rename` makes of it.
    void rename_groups(const std::function<std::string(std::string_view)> &rename);
    // Gives back the address space the guesses of `reserve` left unused.
    void seal();

    // The store as it lies in memory, for a cache file.  `out` views the
    // catalogue's buffers: the catalogue must outlive the file's writing.
    void write_store(SnapshotWriter &out) const;
    // Nothing unless `in` holds a whole store whose every number, offset and
    // size lies within its tables and buffers.
    static std::optional<Catalog> read_store(SnapshotReader &in);

    size_t size() const;
    bool empty() const { return size() == 0; }
    EntryView operator[](Index index) const { return EntryView(*this, index); }

    // Calls `each(index, id, kind)` for every entry in order, without
    // looking each one up.
    void for_each_identity(const std::function<void(Index, uint64_t, ContentKind)> &each) const;

    // How many entries of each kind, indexed by ContentKind.
    std::array<size_t, 5> kind_counts() const;

    // The distinct groups, in order of first appearance.
    size_t group_count() const;
    std::string_view group_name(uint32_t group) const;
    uint32_t group_of(Index index) const;

    // Matching entries in catalogue order; no terms match every entry.
    std::vector<Index> search(const std::vector<std::string> &terms) const;
    // A catalogue read back from its snapshot leaves its search words in the
    // file until a search reads them; this brings them in ahead of one, so
    // that the search itself runs at full speed.  Blocks: call it on a
    // worker when a search is coming.
    void prepare_search() const;
    bool matches_search(Index index, const std::vector<std::string> &terms) const;

    // Writes the record form of one entry.
    void write_record(Index index, JsonWriter &out) const;

    // The store's layout, private to catalog.cpp.
    struct Data;

  private:
    friend class EntryView;
    std::unique_ptr<Data> _data;
};

// A catalogue of the given channels, and the records of a catalogue: for the
// edges (tests, small lists), never for a whole catalogue on a hot path.
Catalog make_catalog(const std::vector<Channel> &channels);
std::vector<Channel> to_channels(const Catalog &catalog);

} // namespace orvalis
