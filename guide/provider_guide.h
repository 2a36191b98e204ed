#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// The guide of a provider account: "SERVER/xmltv.php?username=…&password=…".
// It carries the password, so it lives only as long as the request that uses
// it.  Throws XtreamError when the server address cannot be used.
std::string provider_guide_url(std::string_view server, std::string_view username,
                               std::string_view password);

} // namespace orvalis
