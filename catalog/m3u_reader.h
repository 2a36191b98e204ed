#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "catalog/playlist.h"
#include "catalog/playlist_error.h"

namespace orvalis {

inline constexpr uint64_t MAX_PLAYLIST_BYTES = 20971520;
inline constexpr std::string_view PLAYLIST_USER_AGENT = "Orvalis/0.1 (+Linux)";
inline constexpr double PLAYLIST_TIMEOUT_SECONDS = 15.0;
inline constexpr std::string_view SUPPORTED_SCHEMES[] = {"udp",  "file", "http",
                                                         "rtmp", "rtsp", "https"};

// UTF-8 without its byte-order mark, or the bytes read as Latin-1 when they
// are not UTF-8.
std::string decode_playlist(std::string bytes);

// The address without the password of its user part nor the values of
// secret parameters (passwords, tokens, keys, signatures; replaced by
// "***"): what may be stored or shown.
std::string without_password(const std::string &url);

// Every function below throws PlaylistError; the caller owns the Playlist.
Playlist parse_m3u(std::string_view text, std::string source = {}, std::string name = {});
Playlist load_file(const std::filesystem::path &path);
// Blocks on the network: call it from a worker thread.  `cancelled` is
// polled while waiting; a cancelled download fails like any other.
Playlist load_url(const std::string &url, double timeout_seconds = PLAYLIST_TIMEOUT_SECONDS,
                  const std::function<bool()> &cancelled = {});

} // namespace orvalis
