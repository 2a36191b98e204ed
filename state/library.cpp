// The library's rules: replacing the catalogue, favourites, history,
// positions, remembered groups and download folders.  The two files are read
// and written by catalogue_file.cpp and state_file.cpp.
#include "state/library.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <glib.h>

#include "base/boundary.h"
#include "base/main_loop.h"
#include "base/thread_priority.h"
#include "base/timing.h"
#include "catalog/search_rules.h"
#include "state/library_text.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace orvalis {

Library::Library(fs::path folder, std::optional<fs::path> snapshot)
    : data_dir(folder.empty() ? orvalis::data_dir() : std::move(folder)),
      path(data_dir / "library.json"), state_path(data_dir / "state.json"),
      downloads_path(data_dir / "downloads.json"),
      snapshot_path(snapshot ? std::move(*snapshot) : default_snapshot_path(data_dir)),
      _lifetime(std::make_unique<Lifetime>())
{
    load();
}

Library::~Library()
{
    guarded(G_LOG_DOMAIN, "library", [this] { flush(); });
}

void Library::set_provider(ProviderProfile profile)
{
    _provider.store(std::make_shared<const ProviderProfile>(std::move(profile)));
}

void Library::load()
{
    _load_catalog();
    _load_state();
}

void Library::save_catalog()
{
    flush();
    write_file_atomically(
        path, _catalog_text(playlist_name, source, guide_addresses, *provider(), *_catalog));
    _snapshot_stored_catalogue();
}

bool Library::save_state()
{
    try {
        write_file_atomically(state_path, _state_json());
    } catch (const std::exception &error) {
        // Once per run of failures: every change tries again, and a full
        // disk would otherwise speak at every step of the volume.
        if (!std::exchange(_state_unsaved, true)) {
            auto *failure = dynamic_cast<const fs::filesystem_error *>(&error);
            std::string detail = failure ? failure->code().message() : error.what();
            if (on_save_failure)
                guarded(G_LOG_DOMAIN, "state save failure", [&] { on_save_failure(detail); });
            else
                g_warning("the state could not be saved: %s", detail.c_str());
        }
        return false;
    }
    _state_unsaved = false;
    return true;
}

namespace {

void discard(const fs::path &file)
{
    std::error_code ignored;
    if (!file.empty())
        fs::remove(file, ignored);
}

// Gives the catalogue file `file` the second name `previous` (a link, or a
// copy where the file system has none); false when there is no file.
// Throws std::filesystem::filesystem_error.
bool keep_previous(const fs::path &file, const fs::path &previous)
{
    std::error_code error;
    // Left by a replacement that was cut short; library.json is the newer.
    fs::remove(previous, error);
    if (!fs::exists(file, error))
        return false;
    fs::create_hard_link(file, previous, error);
    if (error)
        fs::copy_file(file, previous, fs::copy_options::overwrite_existing);
    return true;
}

} // namespace

void Library::replace(Playlist playlist, std::optional<ProviderProfile> profile)
{
    flush();
    ProviderProfile new_provider = profile ? std::move(*profile) : ProviderProfile();
    fs::path catalog_temp = write_synced_temporary(
        path, _catalog_text(playlist.name, playlist.source, playlist.guide_addresses, new_provider,
                            playlist.channels));
    _take(catalog_temp, std::move(playlist.name), std::move(playlist.source),
          std::move(playlist.guide_addresses), std::move(new_provider),
          std::make_shared<const Catalog>(std::move(playlist.channels)));
}

void Library::_take(const fs::path &catalog_temp, std::string name, std::string new_source,
                    std::vector<std::string> new_guide_addresses, ProviderProfile profile,
                    std::shared_ptr<const Catalog> fresh)
{
    std::vector<bool> favorite(fresh->size());
    std::vector<double> last_played(fresh->size());
    AbsentMarks absent;
    std::string state_text;
    try {
        // Marks follow an entry by its identifier into the new catalogue;
        // those of entries it lacks are kept aside for a while, and come
        // back with their entries.
        const double now = now_seconds();
        absent = _absent;
        std::unordered_set<uint64_t> positioned;
        for (const auto &[id, progress] : playback_progress)
            if (std::optional<uint64_t> number = identifier_number(id))
                positioned.insert(*number);
        const Catalog &old = *_catalog;
        for (Catalog::Index i = 0; i < old.size(); ++i)
            if (_favorite[i] || _last_played[i] > 0 || positioned.contains(old[i].id()))
                absent.insert_or_assign(old[i].id(),
                                        AbsentMark{bool(_favorite[i]), _last_played[i], now});
        if (!absent.empty())
            for (Catalog::Index i = 0; i < fresh->size(); ++i) {
                auto found = absent.find((*fresh)[i].id());
                if (found != absent.end()) {
                    favorite[i] = favorite[i] || found->second.favorite;
                    last_played[i] = std::max(last_played[i], found->second.last_played);
                }
            }
        // Only now: an identifier can stand twice in one catalogue.
        fresh->for_each_identity(
            [&](Catalog::Index, uint64_t id, ContentKind) { absent.erase(id); });
        _prune_absent(absent, now);
        state_text = _state_json(*fresh, favorite, last_played, absent);
    } catch (...) {
        discard(catalog_temp);
        throw;
    }

    _store_both(catalog_temp, std::move(state_text));
    _state_unsaved = false;
    playlist_name = std::move(name);
    source = std::move(new_source);
    guide_addresses = std::move(new_guide_addresses);
    set_provider(std::move(profile));
    _catalog = std::move(fresh);
    _favorite = std::move(favorite);
    _last_played = std::move(last_played);
    _absent = std::move(absent);
    _snapshot_stored_catalogue();
}

fs::path Library::_previous_catalogue_path() const
{
    fs::path previous = path;
    previous += ".previous";
    return previous;
}

void Library::_store_both(const fs::path &catalog_temp, std::string state_text) const
{
    // Both texts reach the disk before either file is replaced.  The
    // previous catalogue gets a second name before the new one is moved
    // over library.json, so that a whole library.json is there at every
    // instant, and the previous one can be put back if the state file
    // cannot follow: a failure at any step leaves the two files as they were.
    fs::path state_temp;
    fs::path previous = _previous_catalogue_path();
    bool kept_previous = false;
    try {
        state_temp = write_synced_temporary(state_path, state_text);
        kept_previous = keep_previous(path, previous);
        replace_file(catalog_temp, path);
    } catch (...) {
        discard(catalog_temp);
        discard(state_temp);
        if (kept_previous)
            discard(previous);
        throw;
    }
    try {
        replace_file(state_temp, state_path);
    } catch (...) {
        discard(state_temp);
        try {
            if (kept_previous)
                replace_file(previous, path);
            else
                discard(path);
        } catch (const fs::filesystem_error &) {
            // The first failure is the one to report.
        }
        sync_folder(data_dir);
        throw;
    }
    discard(previous);
    sync_folder(data_dir);
}

// Replacing on a worker

struct Library::Replacement {
    std::string name;
    std::string source;
    std::vector<std::string> guide_addresses;
    ProviderProfile profile;
    std::shared_ptr<const Catalog> catalog;
    ReplaceDone done;
    std::thread worker;
    // Set by the worker once it is done with the fields below.
    std::atomic<bool> written{false};
    fs::path catalog_temp;
    std::optional<std::string> failure;
};

std::shared_ptr<const Catalog>
Library::replace_in_background(Playlist playlist, std::optional<ProviderProfile> profile,
                               ReplaceDone done)
{
    auto replacement = std::make_shared<Replacement>();
    replacement->name = std::move(playlist.name);
    replacement->source = std::move(playlist.source);
    replacement->guide_addresses = std::move(playlist.guide_addresses);
    replacement->profile = profile ? std::move(*profile) : ProviderProfile();
    replacement->catalog = std::make_shared<const Catalog>(std::move(playlist.channels));
    replacement->done = std::move(done);
    std::shared_ptr<const Catalog> upcoming = replacement->catalog;
    _replacements.push_back(std::move(replacement));
    if (_replacements.size() == 1)
        _start_replacement();
    return upcoming;
}

void Library::_start_replacement()
{
    std::shared_ptr<Replacement> replacement = _replacements.front();
    auto work = [this, replacement, target = path, token = _lifetime->token()] {
        // The window's frames come first; the threads this one starts to
        // format the records inherit its priority.
        lower_thread_priority();
        guarded(G_LOG_DOMAIN, "catalogue file", [&] {
            try {
                TimingScope timing("catalogue file written");
                replacement->catalog_temp = write_synced_temporary(
                    target, _catalog_text(replacement->name, replacement->source,
                                          replacement->guide_addresses, replacement->profile,
                                          *replacement->catalog));
            } catch (const std::exception &e) {
                replacement->failure = e.what();
            }
        });
        if (replacement->catalog_temp.empty() && !replacement->failure)
            replacement->failure = "the catalogue file could not be written";
        replacement->written.store(true, std::memory_order_release);
        // Ahead of idle work: redraws must not hold a finished catalogue back.
        guarded(G_LOG_DOMAIN, "catalogue file", [&] {
            post_to_main(
                token, [this] { _finish_replacement(); }, false, G_PRIORITY_DEFAULT);
        });
    };
    try {
        replacement->worker = std::thread(std::move(work));
    } catch (const std::system_error &e) {
        replacement->failure = e.what();
        replacement->written.store(true, std::memory_order_release);
        post_to_main(
            _lifetime->token(), [this] { _finish_replacement(); }, false, G_PRIORITY_DEFAULT);
    }
}

void Library::_finish_replacement()
{
    // A flush may have taken this one already; then the next one's worker
    // says when it is done.
    if (_replacements.empty() || !_replacements.front()->written.load(std::memory_order_acquire))
        return;
    std::shared_ptr<Replacement> replacement = std::move(_replacements.front());
    _replacements.pop_front();
    if (replacement->worker.joinable())
        replacement->worker.join();
    std::optional<std::string> failure = std::move(replacement->failure);
    if (!failure) {
        TimingScope timing("catalogue taken");
        try {
            _take(replacement->catalog_temp, std::move(replacement->name),
                  std::move(replacement->source), std::move(replacement->guide_addresses),
                  std::move(replacement->profile), std::move(replacement->catalog));
        } catch (const std::exception &e) {
            failure = e.what();
        }
    }
    // The next file is written while the caller reacts to this one.
    if (!_replacements.empty())
        _start_replacement();
    if (replacement->done)
        guarded(G_LOG_DOMAIN, "catalogue replaced", [&] { replacement->done(std::move(failure)); });
}

void Library::flush()
{
    while (!_replacements.empty()) {
        std::shared_ptr<Replacement> front = _replacements.front();
        if (front->worker.joinable())
            front->worker.join();
        _finish_replacement();
    }
    _finish_snapshot();
}

void Library::_prune_absent(AbsentMarks &absent, double now)
{
    for (auto mark = absent.begin(); mark != absent.end();) {
        // A position still moving (a download of the entry played from
        // disk) keeps the marks of its entry.
        double last = mark->second.seen;
        auto progress = playback_progress.find(identifier_text(mark->first));
        if (progress != playback_progress.end())
            last = std::max(last, progress->second.updated);
        if (now - last > ABSENT_MARKS_KEPT_SECONDS) {
            if (progress != playback_progress.end())
                playback_progress.erase(progress);
            mark = absent.erase(mark);
        } else {
            ++mark;
        }
    }
}

std::optional<Catalog::Index> Library::_find(const std::string &channel_id) const
{
    std::optional<uint64_t> id = identifier_number(channel_id);
    if (!id)
        return std::nullopt;
    const Catalog &catalog = *_catalog;
    for (Catalog::Index i = 0; i < catalog.size(); ++i)
        if (catalog[i].id() == *id)
            return i;
    return std::nullopt;
}

bool Library::toggle_favorite(const std::string &channel_id)
{
    std::optional<Catalog::Index> index = _find(channel_id);
    if (!index)
        return false;
    bool marked = !_favorite[*index];
    _favorite[*index] = marked;
    save_state();
    return marked;
}

void Library::mark_played(const std::string &channel_id)
{
    std::optional<Catalog::Index> index = _find(channel_id);
    if (!index || !is_watched_kind((*_catalog)[*index].kind()))
        return;
    _last_played[*index] = now_seconds();
    save_state();
}

double Library::playback_position(const std::string &channel_id) const
{
    auto found = playback_progress.find(channel_id);
    return found == playback_progress.end() ? 0.0 : found->second.position;
}

double Library::playback_fraction(const std::string &channel_id) const
{
    auto found = playback_progress.find(channel_id);
    if (found == playback_progress.end() || !(found->second.duration > 0))
        return 0.0;
    return std::clamp(found->second.position / found->second.duration, 0.0, 1.0);
}

bool Library::remember_playback_position(const std::string &channel_id, double position,
                                         double duration)
{
    if (channel_id.empty() || !std::isfinite(position) || !std::isfinite(duration))
        return false;
    double ratio = duration > 0 ? position / duration : 0.0;
    bool completed =
        duration > 0 && (ratio >= COMPLETION_RATIO ||
                         (duration - position <= COMPLETION_REMAINING_SECONDS && ratio >= 0.9));
    if (position < MIN_RESUME_SECONDS || !(duration > position) || completed)
        return playback_progress.erase(channel_id) > 0;

    auto found = playback_progress.find(channel_id);
    if (found != playback_progress.end() && std::abs(found->second.position - position) < 1.0)
        return false;
    uint64_t order =
        found != playback_progress.end() ? found->second.order : _next_progress_order++;
    playback_progress[channel_id] = {position, duration, now_seconds(), order};

    if (playback_progress.size() > MAX_PLAYBACK_PROGRESS) {
        auto oldest = std::min_element(playback_progress.begin(), playback_progress.end(),
                                       [](const auto &a, const auto &b) {
                                           return std::pair(a.second.updated, a.second.order) <
                                                  std::pair(b.second.updated, b.second.order);
                                       });
        playback_progress.erase(oldest);
    }
    return true;
}

bool Library::clear_playback_position(const std::string &channel_id)
{
    return playback_progress.erase(channel_id) > 0;
}

bool Library::remember_group_filter(std::string_view view_key, std::string_view group)
{
    std::string key = strip_space(view_key);
    std::string name = cut_characters(strip_space(group), MAX_GROUP_NAME);
    if (key.empty())
        return false;
    if (name.empty())
        return group_filters.erase(key) > 0;
    auto found = group_filters.find(key);
    if (found != group_filters.end() && found->second == name)
        return false;
    if (found == group_filters.end() && group_filters.size() >= MAX_GROUP_FILTERS)
        return false;
    group_filters[key] = std::move(name);
    return true;
}

void Library::remember_language(std::string_view preference)
{
    language = preference == "es" || preference == "en" ? preference : "auto";
    save_state();
}

void Library::remember_download_dir(std::string_view folder)
{
    download_dir = _restore_download_dir(folder);
    save_state();
}

void Library::remember_download_folders(std::string_view movies, std::string_view series)
{
    download_movies_dir = _restore_folder_name(movies);
    download_series_dir = _restore_folder_name(series);
    save_state();
}

std::string Library::_restore_folder_name(std::string_view name)
{
    std::string text = strip_chars(strip_space(name), ". ");
    // On Windows "C:x" names a folder on another drive, so a colon could
    // climb out of the download folder as surely as a separator.
    const char *refused = IS_WINDOWS ? "/\\:" : "/\\";
    if (text.empty() || text.find_first_of(refused) != std::string::npos)
        return {};
    // Cutting can leave dots or spaces at the end, which the next read would
    // strip: the stored name must already be what a read gives.
    return strip_chars(strip_space(cut_characters(text, MAX_FOLDER_NAME)), ". ");
}

std::string Library::_restore_download_dir(std::string_view folder)
{
    std::string text = strip_space(folder);
    if (!text.empty() && text[0] == '~' &&
        (text.size() == 1 || text[1] == '/' || (IS_WINDOWS && text[1] == '\\'))) {
        std::u8string home = home_dir().u8string();
        text = std::string(home.begin(), home.end()) + text.substr(1);
    }
    std::u8string utf8(text.begin(), text.end());
    if (text.empty() || !fs::path(utf8).is_absolute())
        return {};
    return text;
}

} // namespace orvalis
