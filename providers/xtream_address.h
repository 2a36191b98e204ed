#pragma once

#include <string>
#include <string_view>

// Provider addresses: what the user typed, made into the form every request
// and every catalogue id is built from.
namespace orvalis {

inline constexpr std::string_view PROVIDER_FALLBACK_NAME = "Proveedor IPTV";

// The address as the user typed it, trimmed and without trailing slashes, with
// "http://" put in front when it has no scheme.  Throws XtreamError.
std::string normalize_server(std::string_view server);
// Host and port as written.
std::string network_location(std::string_view normalized_server);
// The network location in lower case: part of every catalogue id.
std::string server_key(std::string_view normalized_server);
// The catalogue's name for an account: the host, or a generic name.
std::string provider_name(std::string_view server);
// "…/player_api.php?username=…&password=…"; it carries the password, so it
// lives only as long as the request that uses it.
std::string request_base(const std::string &server, std::string_view username,
                         const std::string &password);
// The user name trimmed.  Throws XtreamError when it is empty.
std::string checked_username(std::string_view username);

} // namespace orvalis
