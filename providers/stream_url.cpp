#include "providers/stream_url.h"

#include <algorithm>

#include "base/language.h"
#include "providers/xtream_client.h"
#include "providers/xtream_text.h"

namespace orvalis {

namespace {

struct Placeholder {
    std::string type;
    std::string path; // decoded, leading slashes removed
};

// Splits "xtream://TYPE/PATH"; nothing when the scheme is another.
std::optional<Placeholder> split_placeholder(std::string_view address)
{
    size_t colon = address.find("://");
    if (colon == std::string_view::npos || lower_ascii(address.substr(0, colon)) != "xtream")
        return std::nullopt;
    std::string_view rest = address.substr(colon + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view type = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A query or fragment is not part of the path, as for any address.
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    // Decoding comes last, so an encoded %3F stays part of the path instead of cutting it short.
    return Placeholder{std::string(type), percent_decode(path)};
}

bool is_playable_type(std::string_view type)
{
    return type == "live" || type == "movie" || type == "series";
}

std::string profile_value(const std::map<std::string, std::string> &profile, const char *key)
{
    auto found = profile.find(key);
    return found == profile.end() ? std::string() : found->second;
}

} // namespace

std::string build_stream_url(std::string_view server, std::string_view username,
                             std::string_view password, std::string_view stream_id,
                             std::string_view extension, std::string_view stream_type)
{
    // An unknown type is treated as live. The result also decides the fallback extension below:
    // "ts" for live, "mp4" for movies and series.
    std::string type = is_playable_type(stream_type) ? std::string(stream_type) : "live";
    std::string ext = lower_ascii(extension);
    if (std::find(std::begin(STREAM_EXTENSIONS), std::end(STREAM_EXTENSIONS), ext) ==
        std::end(STREAM_EXTENSIONS))
        ext = type == "live" ? "ts" : "mp4";
    return normalize_server(server) + "/" + type + "/" + percent_encode(username) + "/" +
           percent_encode(password) + "/" + percent_encode(stream_id) + "." + ext;
}

std::string resolve_stream_url(std::string_view placeholder,
                               const std::map<std::string, std::string> &profile,
                               std::string_view password)
{
    auto parts = split_placeholder(placeholder);
    if (!parts || !is_playable_type(parts->type))
        throw XtreamError(_("El contenido del proveedor no tiene una dirección válida."));
    // The last dot splits the id from the extension: "12.mkv" gives "12" and "mkv". A path with no
    // dot, or with nothing before it, is refused.
    size_t dot = parts->path.rfind('.');
    if (dot == std::string::npos || dot == 0)
        throw XtreamError(_("El canal del proveedor está incompleto."));
    std::string server = profile_value(profile, "server");
    std::string username = profile_value(profile, "username");
    if (server.empty() || username.empty() || password.empty())
        throw XtreamError(_("Vuelve a conectar la cuenta del proveedor para reproducir."));
    return build_stream_url(server, username, password, parts->path.substr(0, dot),
                            parts->path.substr(dot + 1), parts->type);
}

std::string series_id_from_url(std::string_view placeholder)
{
    auto parts = split_placeholder(placeholder);
    // Only the type "show" is taken here; "series" is a playable type and goes through
    // resolve_stream_url.
    if (!parts || parts->type != "show" || parts->path.empty())
        throw XtreamError(_("La serie no tiene un identificador válido."));
    return parts->path;
}

} // namespace orvalis
