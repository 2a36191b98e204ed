#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/unicode_text.h"

namespace orvalis {

// Percent-encodes every byte but letters, digits and "_", ".", "-", "~".
std::string percent_encode(std::string_view text);
void append_percent_encoded(std::string &out, std::string_view text);
// The query form: as above, with spaces as "+".
std::string form_encode(std::string_view text);
// Decodes %XX sequences; a malformed one stays as it is.
std::string percent_decode(std::string_view text);

// Reads a whole number the way a person writes one: white space around it
// and a sign allowed, nothing else.
std::optional<int64_t> parse_whole(std::string_view text);

// The text of a provider value: missing, null, false, 0 and "" give empty; a
// text stays; a whole number gives its digits; a number with a decimal point
// its shortest form with at least one decimal (7.0 stays 7.0).
std::string field_text(simdjson::dom::element value);
std::string field_text(simdjson::dom::object object, std::string_view key);
// The text of an On Demand value, as above: a view of the document's own
// text or of the parser's, valid while the document is, or of `scratch`
// for a number.  Throws simdjson::simdjson_error for malformed JSON.
std::string_view field_view(simdjson::ondemand::value value, std::string &scratch);
// The same text, in `out`.
void field_text(simdjson::ondemand::value value, std::string &out);

// The text of a number that is not whole, as above.
std::string decimal_text(double value);

} // namespace orvalis
