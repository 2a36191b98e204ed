#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "catalog/channel.h"
#include "downloads/download_request.h"

namespace orvalis {

inline constexpr std::string_view ROOT_DIRNAME = "Orvalis";
inline constexpr std::string_view MOVIES_DIRNAME = "Películas";
inline constexpr std::string_view SERIES_DIRNAME = "Series";
inline constexpr int MAX_NAME_CHARS = 120;
inline constexpr int MIN_NAME_CHARS = 24;
inline constexpr int MIN_SERIES_CHARS = 12;
inline constexpr int WINDOWS_SERIES_DIR_CHARS = 60;
// Bytes in one name on Linux and macOS file systems, and the widest
// numbering a taken name may get.
inline constexpr size_t NAME_MAX_BYTES = 255;
inline constexpr std::string_view NUMBERED_TAIL = " (9999)";
inline constexpr std::string_view DOWNLOADABLE_KINDS[] = {"movie", "episode"};
inline constexpr std::string_view ALLOWED_EXTENSIONS[] = {"ts",  "avi", "m4v", "mkv",
                                                          "mov", "mp4", "wmv", "webm"};
inline constexpr std::string_view PLAYABLE_EXTENSIONS[] = {
    "ts",  "avi", "m4v", "mkv", "mov", "mp4", "wmv",  "webm", "3gp",
    "f4v", "flv", "mpg", "mts", "ogv", "vob", "divx", "m2ts", "mpeg"};
inline constexpr std::string_view LOCAL_ID_PREFIX = "local-";

bool is_allowed_extension(std::string_view extension);
bool is_playable_extension(std::string_view extension);

// The system's download folder; never created here.
std::filesystem::path default_download_dir();

// A file name that Linux, NTFS and FAT all accept.  `fallback` empty means
// "Sin título" translated.
std::string sanitize_name(std::string_view text, std::string_view fallback = {});
// Shortens a stem to `room` characters, keeping an episode marker whole.
std::string fit_stem(std::string_view stem, int room);
// Shortens a name to `room` bytes of UTF-8, on a character boundary, as
// fit_stem would.
std::string fit_name_bytes(const std::string &name, size_t room);

// What a catalogue entry downloads as; throws DownloadError when it cannot be
// downloaded.
DownloadRequest request_for(const Channel &entry, const Channel *series = nullptr);

// The release year of a date text, or empty.
std::string release_year(std::string_view date);
// The title of an episode without the series name and marker repeated in it.
std::string episode_own_title(std::string_view title, std::string_view series_name,
                              bool strip_marker);

// Where a request lands, before numbering.  Used by the manager, which adds
// the " (n)" numbering against its list.
struct DownloadLayout {
    std::filesystem::path root;
    bool organize = true;
    std::string movies_dirname = std::string(MOVIES_DIRNAME);
    std::string series_dirname = std::string(SERIES_DIRNAME);
};
std::filesystem::path download_folder(const DownloadLayout &layout, const DownloadRequest &request);
// The stem a request is saved under in `folder`, fitted to Windows paths.
std::string download_stem(const std::filesystem::path &folder, const DownloadRequest &request);

// The video file a user names for the list: "~" expanded, absolute, links
// resolved.  Throws DownloadError with the message for the user when there
// is no such file or it is not one Orvalis plays.
std::filesystem::path adoptable_file(const std::filesystem::path &file);
std::string local_id(const std::filesystem::path &path);

struct LocalDetails {
    std::string title;
    std::string kind;
    std::string series;
    std::string season;
};
LocalDetails local_details(const std::filesystem::path &path);
// Removes quality tags and empty brackets from a title read off a file name.
std::string clean_title(std::string_view text);

// "1,5 MB": powers of 1024 with the interface language's decimal mark.
std::string format_size(double bytes);

// The extension of a catalogue address: the decoded path's text after its
// last dot, case-folded; empty when there is none.
std::string address_extension(std::string_view address);

} // namespace orvalis
