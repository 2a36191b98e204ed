#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvalis {

// Provider entries carry "xtream://" placeholders instead of real addresses;
// the real one, which holds the password, is built only when something is
// played or downloaded and lives only in the caller's variable.
inline constexpr std::string_view XTREAM_SCHEME_PREFIX = "xtream://";
inline constexpr std::string_view STREAM_EXTENSIONS[] = {"ts",  "avi", "m4v",  "mkv", "mov",
                                                         "mp4", "wmv", "m3u8", "webm"};

// server/type/user/password/id.extension, every piece percent-encoded.  An
// unknown type becomes "live"; an unknown extension "ts" for live, else
// "mp4".  Throws XtreamError when the server cannot be normalised.
std::string build_stream_url(std::string_view server, std::string_view username,
                             std::string_view password, std::string_view stream_id,
                             std::string_view extension, std::string_view stream_type = "live");

// The real address of a placeholder, from the profile's "server" and
// "username" and the password.  Throws XtreamError.
std::string resolve_stream_url(std::string_view placeholder,
                               const std::map<std::string, std::string> &profile,
                               std::string_view password);

// The series id of an "xtream://show/" placeholder.  Throws XtreamError.
std::string series_id_from_url(std::string_view placeholder);

} // namespace orvalis
