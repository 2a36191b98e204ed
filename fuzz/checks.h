#pragma once

#include <filesystem>
#include <string_view>

#include "catalog/playlist.h"
#include "providers/xtream_client.h"

namespace orvalis::fuzz {

// Each check feeds `bytes` to one reader of outside input as the program
// would, then holds the reader to its promises: text out is valid UTF-8,
// every entry has a name and an address, and what is saved reads back equal.
// The reader's own typed errors are allowed answers; a broken promise prints
// what broke on standard error and aborts, so that libFuzzer and the replay
// test both stop on it.  Files go to a scratch folder made once per process.
void check_playlist(std::string_view bytes);
void check_library_catalog(std::string_view bytes);
void check_library_state(std::string_view bytes);
// A snapshot of the catalogue, as the cache folder holds it.
void check_library_snapshot(std::string_view bytes);
void check_xtream_lists(std::string_view bytes);
void check_xtream_episodes(std::string_view bytes);
void check_downloads(std::string_view bytes);
// The first byte gives the size of the pieces (1 to 256 bytes) the rest is
// read in, as a download hands it over.
void check_xmltv(std::string_view bytes);

// A folder of this process for the files readers read, removed at exit.
const std::filesystem::path &scratch();

// The catalogue under every fuzzed state file: one entry of each kind, so
// that favourites, history and positions have something to mark.
Playlist sample_playlist();

// The provider sample of the shared fixtures (`fixtures`/xtream), as the
// answers of an account.
XtreamClient::Answers fixture_answers(const std::filesystem::path &fixtures);

struct Reader {
    std::string_view name; // the harness and its folder of kept inputs
    void (*check)(std::string_view bytes);
};

inline constexpr Reader READERS[] = {
    {"playlist", check_playlist},           {"library_catalog", check_library_catalog},
    {"library_state", check_library_state}, {"library_snapshot", check_library_snapshot},
    {"xtream_lists", check_xtream_lists},   {"xtream_episodes", check_xtream_episodes},
    {"downloads", check_downloads},         {"xmltv", check_xmltv},
};

} // namespace orvalis::fuzz
