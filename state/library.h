#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "catalog/catalog.h"
#include "catalog/playlist.h"

namespace orvalis {

// The provider profile of a provider account (kind, server, username,
// output, expiry, status, max_connections); never a password.
using ProviderProfile = std::map<std::string, std::string>;

// One unfinished position of a movie or episode.
struct PlaybackProgress {
    double position = 0.0; // seconds
    double duration = 0.0; // seconds
    double updated = 0.0;  // seconds since the Unix epoch, when last changed
    // Insertion order: among equal `updated` times the one stored first goes
    // first.  Not written to the file (the file's order keeps it).
    uint64_t order = 0;
};

// Everything remembered between two runs, in library.json (the catalogue)
// and state.json (what the user changes).  Lives on the main loop and holds
// no lock; only the provider profile is read from other threads, see
// `provider`.  Writes throw std::filesystem::filesystem_error and leave the
// fields in memory as they were.
class Library
{
  public:
    static constexpr std::string_view DEFAULT_PLAYLIST_NAME = "Mi televisión";
    static constexpr std::string_view LEGACY_MOVIES_DIRNAME = "Películas";
    static constexpr std::string_view LEGACY_SERIES_DIRNAME = "Series";
    static constexpr size_t MAX_FOLDER_NAME = 60;
    static constexpr size_t MAX_PLAYBACK_PROGRESS = 250;
    static constexpr int MAX_DOWNLOAD_CONCURRENCY = 3;
    static constexpr size_t MAX_GROUP_FILTERS = 8;
    static constexpr size_t MAX_GROUP_NAME = 200;
    static constexpr double MIN_RESUME_SECONDS = 10.0;
    static constexpr double COMPLETION_REMAINING_SECONDS = 60.0;
    static constexpr double COMPLETION_RATIO = 0.98;

    // An empty folder means the data directory of the platform.  Reads both
    // files; a missing or damaged file leaves the initial values.
    explicit Library(std::filesystem::path data_dir = {});
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    std::filesystem::path data_dir;
    std::filesystem::path path;
    std::filesystem::path state_path;
    std::filesystem::path downloads_path;

    std::string playlist_name{DEFAULT_PLAYLIST_NAME};
    std::string source;
    // The programme guide addresses the playlist's header named.  Those that
    // carry a password are kept for the run only, never written.
    std::vector<std::string> guide_addresses;

    int sidebar_width = 270;
    bool show_adult = false;
    double volume = 1.0;
    double video_brightness = 0.0;
    double video_contrast = 1.0;
    double video_saturation = 1.0;
    int subtitle_size = 28;
    std::string subtitle_color = "#FFFFFF";
    std::string download_dir;
    std::string download_movies_dir;
    std::string download_series_dir;
    bool download_organize = true;
    int download_concurrency = 1;
    bool download_pause_on_play = true;
    bool download_autoresume = true;
    bool download_notify = true;
    std::string language = "auto";
    double interface_scale = 1.0;
    std::map<std::string, PlaybackProgress> playback_progress;
    std::map<std::string, std::string> group_filters;

    // The provider profile, safe to call from any thread: the profile is
    // never edited in place, only swapped whole, so the shared pointer
    // returned (never null; the caller shares ownership) stays valid and
    // unchanged however long the caller keeps it.
    std::shared_ptr<const ProviderProfile> provider() const { return _provider.load(); }
    // Main loop only; writes nothing (replace and save_catalog write).
    void set_provider(ProviderProfile profile);

    // The catalogue, read in place; `catalog` is a snapshot a worker may keep
    // (never null, never changed: `replace` swaps in a new one).
    const Catalog &channels() const { return *_catalog; }
    std::shared_ptr<const Catalog> catalog() const { return _catalog; }
    bool is_favorite(Catalog::Index index) const { return _favorite[index]; }
    // When a movie or series was last opened; 0 for never.
    double last_played(Catalog::Index index) const { return _last_played[index]; }

    void load();
    void save_catalog();
    void save_state();
    void replace(Playlist playlist, std::optional<ProviderProfile> provider = std::nullopt);
    bool toggle_favorite(const std::string &channel_id);
    void mark_played(const std::string &channel_id);
    double playback_position(const std::string &channel_id) const;
    double playback_fraction(const std::string &channel_id) const;
    bool remember_playback_position(const std::string &channel_id, double position,
                                    double duration);
    bool clear_playback_position(const std::string &channel_id);
    bool remember_group_filter(std::string_view view_key, std::string_view group);
    void remember_language(std::string_view preference);
    void remember_download_dir(std::string_view folder);
    void remember_download_folders(std::string_view movies, std::string_view series);

    // Trimmed, without leading and trailing dots and spaces, at most 60
    // characters; empty when it could leave the download folder.
    static std::string _restore_folder_name(std::string_view name);
    // Trimmed, "~" expanded, empty unless absolute.
    static std::string _restore_download_dir(std::string_view folder);

    // The texts written to the two files.
    std::string _catalog_json() const;
    std::string _state_json() const;

  private:
    void _load_catalog();
    void _load_state();
    // The first entry with this identifier.
    std::optional<Catalog::Index> _find(const std::string &channel_id) const;
    // Writes both files as one change.  Throws std::filesystem::filesystem_error.
    void _store_both(const TextProducer &catalog_text, std::string state_text) const;
    std::string _state_json(const Catalog &catalog, const std::vector<bool> &favorite,
                            const std::vector<double> &last_played) const;
    // The catalogue file's text, written piece by piece; the arguments must
    // outlive the writing.
    static TextProducer _catalog_text(const std::string &name, const std::string &source,
                                      const std::vector<std::string> &guide_addresses,
                                      const ProviderProfile &profile, const Catalog &catalog);

    std::shared_ptr<const Catalog> _catalog = std::make_shared<const Catalog>();
    // Per entry of the catalogue: what the user marked.
    std::vector<bool> _favorite;
    std::vector<double> _last_played;

    std::atomic<std::shared_ptr<const ProviderProfile>> _provider{
        std::make_shared<const ProviderProfile>()};
    uint64_t _next_progress_order = 0;
};

} // namespace orvalis
