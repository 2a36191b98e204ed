/*
 * Checks the server address a user typed and derives the request address, the catalogue key and
 * the display name from it. normalize_server is the step that validates; network_location and
 * server_key only cut text, so they depend on its result. split_uri does the parsing for both
 * normalize_server and provider_name.
 */
#include "providers/xtream_address.h"

#include <memory>

#include <glib.h>

#include "base/gobject_ptr.h"
#include "base/language.h"
#include "base/unicode_text.h"
#include "providers/xtream_error.h"
#include "providers/xtream_text.h"

namespace orvalis {
namespace {

struct SplitUri {
    bool valid = false;
    std::string scheme, host;
    bool has_userinfo = false, has_query = false, has_fragment = false;
};

SplitUri split_uri(const std::string &text)
{
    char *scheme = nullptr, *userinfo = nullptr, *host = nullptr, *path = nullptr, *query = nullptr,
         *fragment = nullptr;
    int port = -1;
    SplitUri out;
    out.valid = g_uri_split(text.c_str(), G_URI_FLAGS_ENCODED, &scheme, &userinfo, &host, &port,
                            &path, &query, &fragment, nullptr);
    // Ownership is taken before the early return, so what GLib allocated is released on both
    // paths; `out` holds copies.
    GCharPtr owned[] = {GCharPtr(scheme), GCharPtr(userinfo), GCharPtr(host),
                        GCharPtr(path),   GCharPtr(query),    GCharPtr(fragment)};
    if (!out.valid)
        return out;
    out.scheme = scheme ? scheme : "";
    out.host = host ? host : "";
    out.has_userinfo = userinfo != nullptr;
    out.has_query = query != nullptr;
    out.has_fragment = fragment != nullptr;
    return out;
}

} // namespace

std::string provider_name(std::string_view server)
{
    // An address that does not parse leaves the host empty and so gets the fallback name instead
    // of an error.
    SplitUri uri = split_uri(std::string(server));
    return uri.host.empty() ? std::string(PROVIDER_FALLBACK_NAME) : lower_ascii(uri.host);
}

std::string request_base(const std::string &server, std::string_view username,
                         const std::string &password)
{
    // Encoding keeps a "&" or "=" in the user name or password from starting another parameter.
    // The server goes in as it is, so it must already lack a trailing slash.
    return server + "/player_api.php?username=" + form_encode(username) +
           "&password=" + form_encode(password);
}

std::string checked_username(std::string_view username)
{
    std::string user(trim_ascii(username));
    if (user.empty())
        throw XtreamError(_("Escribe el nombre de usuario."));
    return user;
}

std::string normalize_server(std::string_view server)
{
    std::string_view trimmed = trim_ascii(server);
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    if (trimmed.empty())
        throw XtreamError(_("Escribe la dirección del servidor."));
    std::string text(trimmed);
    // The scheme has to be added before splitting, or "host:8080" would be read as scheme "host".
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    SplitUri uri = split_uri(text);
    std::string scheme = lower_ascii(uri.scheme);
    if (!uri.valid || (scheme != "http" && scheme != "https") || uri.host.empty())
        throw XtreamError(_("Usa una dirección válida, por ejemplo http://servidor:8080."));
    // network_location cuts only at a slash, so user info, or a query directly after the host,
    // would otherwise end up in the catalogue key.
    if (uri.has_userinfo || uri.has_query || uri.has_fragment)
        throw XtreamError(_("La dirección debe contener solo el servidor y el puerto."));
    return text;
}

std::string network_location(std::string_view normalized_server)
{
    size_t start = normalized_server.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = normalized_server.find('/', start);
    return std::string(normalized_server.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string server_key(std::string_view normalized_server)
{
    return lower_ascii(network_location(normalized_server));
}

} // namespace orvalis
