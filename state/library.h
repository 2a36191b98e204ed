#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "catalog/catalog.h"
#include "catalog/playlist.h"

namespace orvalis {

class Lifetime;
struct FileIdentity;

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

// What the user marked on an entry the catalogue no longer holds, kept a
// while in case the entry comes back (providers drop entries for a day).
struct AbsentMark {
    bool favorite = false;
    double last_played = 0.0; // 0 for never
    double seen = 0.0;        // when the entry was last in the catalogue
};
// By the entry's identifier number.
using AbsentMarks = std::map<uint64_t, AbsentMark>;

// Everything remembered between two runs, in library.json (the catalogue)
// and state.json (what the user changes).  Lives on the main loop and holds
// no lock; only the provider profile is read from other threads, see
// `provider`.  Catalogue writes throw std::filesystem::filesystem_error and
// leave the fields in memory as they were.  A state write that fails keeps
// the change in memory, is told through `on_save_failure`, and the next
// change writes it again.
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
    // How long the marks of an entry that left the catalogue are kept.
    static constexpr double ABSENT_MARKS_KEPT_SECONDS = 30 * 24 * 3600.0;

    // An empty folder means the data directory of the platform.  Reads both
    // files; a missing or damaged file leaves the initial values.
    // `snapshot_path` is where the catalogue's snapshot is kept (see
    // `snapshot_path` below); nothing means the cache folder's file for this
    // data folder, an empty path none at all.
    explicit Library(std::filesystem::path data_dir = {},
                     std::optional<std::filesystem::path> snapshot_path = std::nullopt);
    // Takes the replacements still pending first (see `flush`).
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    std::filesystem::path data_dir;
    std::filesystem::path path;
    std::filesystem::path state_path;
    std::filesystem::path downloads_path;
    // A cache of the catalogue as it lies in memory, made from library.json
    // and read instead of it while library.json stays the same version, so
    // that a start neither parses the file nor builds the search words.
    // Written off the main loop after library.json was read or written.
    std::filesystem::path snapshot_path;

    std::string playlist_name{DEFAULT_PLAYLIST_NAME};
    std::string source;
    // The programme guide addresses the playlist's header named.  Those that
    // carry a password are kept for the run only, never written.
    std::vector<std::string> guide_addresses;

    // The sidebar's width in pixels, kept within these bounds.
    static constexpr int SIDEBAR_MIN_WIDTH = 236;
    static constexpr int SIDEBAR_MAX_WIDTH = 440;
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
    // The marks of entries that left the catalogue, kept for a while.
    const AbsentMarks &absent_marks() const { return _absent; }
    // When a movie or series was last opened; 0 for never.
    double last_played(Catalog::Index index) const { return _last_played[index]; }

    void load();
    // Whether the last load took the catalogue from its snapshot (for the
    // timing trace and tests).
    bool catalogue_from_snapshot() const { return _from_snapshot; }
    // Takes pending replacements first, so that the file ends as the memory.
    void save_catalog();
    // Whether state.json was written.
    bool save_state();
    // Told why a state write failed (the system's words), once until a
    // write succeeds again; without it, the log is told.
    std::function<void(const std::string &detail)> on_save_failure;
    // Takes pending replacements first, so that replacements keep their order.
    void replace(Playlist playlist, std::optional<ProviderProfile> provider = std::nullopt);

    // How a background replacement ended: nothing when the catalogue was
    // taken, else why not (the previous catalogue stays, in memory and on
    // disk).  Runs on the main loop.
    using ReplaceDone = std::function<void(std::optional<std::string> failure)>;
    // `replace` without holding the main loop for the catalogue file: a
    // worker writes it beside library.json; back on the main loop the marks
    // are carried over from the catalogue as it is then, state.json is
    // written and both files are moved in place.  The catalogue in memory
    // changes only then, once both files are stored.  Replacements are
    // taken one at a time in the order they were asked for.  Returns the
    // catalogue that `catalog` gives once this one is taken (shared with the
    // caller, never changed), so that work on it can start meanwhile.
    std::shared_ptr<const Catalog> replace_in_background(Playlist playlist,
                                                         std::optional<ProviderProfile> provider,
                                                         ReplaceDone done);
    // Waits for every pending replacement and takes it now; their `done`
    // runs before this returns.  Waits for the snapshot being written too.
    void flush();
    bool replacing() const { return !_replacements.empty(); }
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
    struct Replacement;
    // What library.json holds besides the catalogue, as the snapshot keeps it.
    struct CatalogueHead {
        std::string playlist_name;
        std::string source;
        std::vector<std::string> guide_addresses;
        ProviderProfile provider;
        std::optional<int> sidebar_width;
        std::optional<bool> show_adult;
    };

    void _load_catalog();
    // Takes the catalogue and its head from the snapshot when it was made
    // from `made_from` and holds a whole catalogue; false leaves everything as
    // it was.
    bool _load_snapshot(const FileIdentity &made_from);
    // Writes the snapshot of `catalog` made from `made_from` on a worker,
    // once the previous one is written.
    void _write_snapshot(std::shared_ptr<const Catalog> catalog, CatalogueHead head,
                         const FileIdentity &made_from);
    // Has the snapshot being waited for written now, and waits for it.
    void _finish_snapshot();
    // Snapshots the catalogue as library.json now stores it.
    void _snapshot_stored_catalogue();
    void _load_state();
    // The first entry with this identifier.
    std::optional<Catalog::Index> _find(const std::string &channel_id) const;
    // Moves the catalogue file already written to `catalog_temp` and the
    // state text in place as one change; `catalog_temp` is gone afterwards
    // either way.  Throws std::filesystem::filesystem_error.
    void _store_both(const std::filesystem::path &catalog_temp, std::string state_text) const;
    // library.json's previous version, kept beside it while it is replaced.
    std::filesystem::path _previous_catalogue_path() const;
    // Reads the catalogue file `file`; `made_from` (library.json's identity)
    // when a snapshot is to be made of it.  False, changing nothing, when
    // the file cannot be read or is not a catalogue.
    bool _read_catalogue(const std::filesystem::path &file, const FileIdentity *made_from);
    void _read_previous_catalogue();
    // Stores `fresh` with the marks of the entries it keeps, then swaps it in.
    void _take(const std::filesystem::path &catalog_temp, std::string name, std::string source,
               std::vector<std::string> guide_addresses, ProviderProfile profile,
               std::shared_ptr<const Catalog> fresh);
    // Starts the worker of the first pending replacement.
    void _start_replacement();
    // Takes the first pending replacement if its worker is done.
    void _finish_replacement();
    std::string _state_json(const Catalog &catalog, const std::vector<bool> &favorite,
                            const std::vector<double> &last_played,
                            const AbsentMarks &absent) const;
    // Drops the marks absent for too long, with their positions.
    void _prune_absent(AbsentMarks &absent, double now);
    // The catalogue file's text, written piece by piece; the arguments must
    // outlive the writing.
    static TextProducer _catalog_text(const std::string &name, const std::string &source,
                                      const std::vector<std::string> &guide_addresses,
                                      const ProviderProfile &profile, const Catalog &catalog);

    std::shared_ptr<const Catalog> _catalog = std::make_shared<const Catalog>();
    // Per entry of the catalogue: what the user marked.
    std::vector<bool> _favorite;
    std::vector<double> _last_played;
    AbsentMarks _absent;

    std::atomic<std::shared_ptr<const ProviderProfile>> _provider{
        std::make_shared<const ProviderProfile>()};
    uint64_t _next_progress_order = 0;

    // The first one's worker is running or done; the others wait for it.
    std::deque<std::shared_ptr<Replacement>> _replacements;
    struct SnapshotGate;
    std::thread _snapshot_writer;
    std::shared_ptr<SnapshotGate> _snapshot_gate;
    bool _from_snapshot = false;
    // The last state write failed and was told.
    bool _state_unsaved = false;
    // Keeps workers' deliveries from reaching a destroyed library.
    std::unique_ptr<Lifetime> _lifetime;
};

} // namespace orvalis
