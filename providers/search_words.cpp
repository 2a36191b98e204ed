/*
 * Passes the text of an item's metadata fields to SearchWords, which drops repeats.
 */
#include "providers/search_words.h"

#include "providers/xtream_client.h"
#include "providers/xtream_text.h"

namespace orvalis {

void _search_metadata(simdjson::dom::object object, SearchWords &words)
{
    for (std::string_view field : SEARCH_METADATA_FIELDS) {
        simdjson::dom::element value;
        if (object.at_key(field).get(value))
            continue;
        // Each list entry is added whole. Nested lists, objects, booleans and nulls are skipped,
        // as are absent fields.
        if (simdjson::dom::array items; value.get_array().get(items) == simdjson::SUCCESS) {
            for (auto item : items)
                if (item.is_string() || item.is_number())
                    words.add(field_text(item));
        } else if (value.is_string() || value.is_number()) {
            words.add(field_text(value));
        }
    }
}

} // namespace orvalis
