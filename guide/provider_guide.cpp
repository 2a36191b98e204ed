/*
 * Builds the guide address from the normalised server, form-encoding both credentials so that an
 * "&" in a password cannot split the query.
 */
#include "guide/provider_guide.h"

#include "providers/xtream_address.h"
#include "providers/xtream_text.h"

namespace orvalis {

std::string provider_guide_url(std::string_view server, std::string_view username,
                               std::string_view password)
{
    return normalize_server(server) + "/xmltv.php?username=" + form_encode(username) +
           "&password=" + form_encode(password);
}

} // namespace orvalis
