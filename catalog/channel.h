#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace orvalis {

class JsonWriter;

// The group of an entry whose source names none, in both interface languages.
inline constexpr std::string_view DEFAULT_GROUP = "Sin categoría";

// One entry of the catalogue: a live channel, a movie, a series or an episode.
// The three caches (identifier, adult flag, search text) fill on first use and
// are never recomputed; only `favorite` and `last_played` change after
// construction, and no cache reads them.  Not safe to share between threads
// before the caches are filled: workers get copies.
struct Channel {
    std::string name;
    std::string url;
    std::string group{DEFAULT_GROUP};
    std::string logo;
    std::string tvg_id;
    std::string number;
    bool favorite = false;
    double last_played = 0.0;
    std::string content_type = "live";
    std::string plot;
    std::string rating;
    std::string release_date;
    std::string search_terms;

    // The stable identifier: 16 lower-case hex digits, or the one set_id gave.
    const std::string &id() const;
    // Local-library entries carry their download item's identifier.
    void set_id(std::string id) { _id = std::move(id); }

    bool is_adult() const;
    // Only for records read back: a stored flag wins over the rule.
    void set_adult(bool adult) { _adult = adult ? 1 : 0; }

    const std::string &search_text() const;
    bool matches_search(const std::vector<std::string> &terms) const;

    // Writes the record form; the Library's catalogue file leaves out
    // `favorite` and `last_played`.
    void to_dict(JsonWriter &out, bool with_state = true) const;
    // Throws std::invalid_argument for a record without "name" or "url" or
    // that is not an object.
    static Channel from_dict(simdjson::dom::element record);

  private:
    mutable std::string _id;
    mutable int8_t _adult = -1;
    mutable std::string _search_text;
};

// The query side of search: normalised terms, in order, duplicates kept.
std::vector<std::string> search_tokens(std::string_view text);

// Case fold, NFKD, drop combining marks, keep runs of [a-z0-9] joined by
// single spaces.
std::string normalize_search(std::string_view text);

} // namespace orvalis
