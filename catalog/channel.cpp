/*
 * Turns channels into JSON records and back, and answers searches over them. The identifier, adult
 * flag and search text are worked out from the public fields on first request and then kept, so
 * those fields must be final before the first call. A query goes through search_tokens once, and
 * matches_search then tests its terms against each channel's cached text.
 */
#include "catalog/channel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/json_writer.h"
#include "base/unicode_text.h"
#include "catalog/catalog.h"
#include "catalog/search_rules.h"

namespace orvalis {

const std::string &Channel::id() const
{
    // Empty means not yet derived, so a non-empty identifier given to set_id is returned as it is.
    if (_id.empty())
        _id = identifier_text(identifier_of(tvg_id, name, url));
    return _id;
}

bool Channel::is_adult() const
{
    // -1 means undecided; set_adult stores 0 or 1, which skips the rule here.
    if (_adult < 0) {
        std::string folded;
        append_folded(folded, name);
        _adult = is_adult_group(group) || is_adult_folded_name(folded) ? 1 : 0;
    }
    return _adult == 1;
}

const std::string &Channel::search_text() const
{
    if (_search_text.empty()) {
        std::string text;
        for (std::string_view field :
             {std::string_view(name), std::string_view(group), std::string_view(number),
              std::string_view(release_date), std::string_view(rating),
              std::string_view(search_terms), first_code_points(plot, MAX_PLOT_SEARCHED),
              content_search_terms(content_type)})
            append_words_of(text, field);
        _search_text = std::move(text);
    }
    return _search_text;
}

bool Channel::matches_search(const std::vector<std::string> &terms) const
{
    // Every term must be found, in any order; an empty list matches every channel.
    std::string_view text = search_text();
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::string &term) { return contains_term(text, term); });
}

void Channel::to_dict(JsonWriter &out, bool with_state) const
{
    out.begin_object();
    out.key("name").string(name);
    out.key("url").string(url);
    out.key("group").string(group);
    out.key("logo").string(logo);
    out.key("tvg_id").string(tvg_id);
    out.key("number").string(number);
    if (with_state) {
        out.key("favorite").boolean(favorite);
        out.key("last_played").number(last_played);
    }
    out.key("content_type").string(content_type);
    out.key("plot").string(plot);
    out.key("rating").string(rating);
    out.key("release_date").string(release_date);
    out.key("search_terms").string(search_terms);
    // Calling is_adult() settles an undecided flag, so the record holds the result and not the -1
    // marker.
    out.key("adult").boolean(is_adult());
    out.end_object();
}

Channel Channel::from_dict(simdjson::dom::element record)
{
    if (!record.is_object())
        throw std::invalid_argument("channel record is not an object");
    std::optional<StoredRecord> stored = read_record(record);
    if (!stored)
        throw std::invalid_argument("channel record without a name or an address");
    // A reference into `stored`, which must stay alive until the last field is copied.
    const EntryFields &fields = stored->fields;
    Channel channel;
    channel.name = fields.name;
    channel.url = fields.url;
    channel.group = fields.group;
    channel.logo = fields.logo;
    channel.tvg_id = fields.tvg_id;
    channel.number = fields.number;
    channel.content_type = fields.content_type;
    channel.plot = fields.plot;
    channel.rating = fields.rating;
    channel.release_date = fields.release_date;
    channel.search_terms = fields.search_terms;
    channel.favorite = stored->favorite.value_or(false);
    channel.last_played = stored->last_played.value_or(0.0);
    // A negative value leaves the channel undecided, and is_adult() applies the rule later.
    if (fields.adult >= 0)
        channel.set_adult(fields.adult != 0);
    return channel;
}

std::vector<std::string> search_tokens(std::string_view text)
{
    std::string words = normalize_search(text);
    std::vector<std::string> terms;
    for (size_t at = 0; at < words.size();) {
        // With "tv 24" the first space is at 2, giving "tv"; the next search finds none, so min()
        // gives 5, the term is "24" and `at` becomes 6, ending the loop.
        size_t space = std::min(words.find(' ', at), words.size());
        terms.emplace_back(words, at, space - at);
        at = space + 1;
    }
    return terms;
}

// Uses the same append_words_of as search_text(), so queries and channel texts are normalised
// alike; changing one side alone would break matching.
std::string normalize_search(std::string_view text)
{
    std::string out;
    append_words_of(out, text);
    return out;
}

} // namespace orvalis
