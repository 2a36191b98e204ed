#pragma once

#include <string>

#include "base/http_client.h"

namespace orvalis {

// What a failed network read tells the user, translated: a short clause
// (it follows "…: " in the callers' sentences) naming the kind of failure,
// with the HTTP status or libcurl's code as the technical detail.  The
// server's and libcurl's own texts never reach it.
std::string network_failure_text(const HttpError &error);

} // namespace orvalis
