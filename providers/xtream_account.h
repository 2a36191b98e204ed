#pragma once

#include <string>

#include <simdjson.h>

// The account answer of a provider: whether it may be used, and what the
// user is told about it.
namespace orvalis {

struct Account {
    std::string status;          // trimmed, possibly empty
    std::string live_format;     // "m3u8" or "ts"
    std::string expiry;          // whole seconds or empty
    std::string expiry_label;    // translated
    std::string max_connections; // as received
};

// Parses and checks the account answer.  Throws XtreamError.
Account read_account(simdjson::padded_string_view json);
// Refuses an account the provider marks as not usable.  Throws XtreamError.
void check_status(const std::string &status);
// The sentence about simultaneous connections, or nothing.
std::string connection_note(const std::string &max_connections);
// The message of an answer that is not the API's.
std::string invalid_answer_message();

} // namespace orvalis
