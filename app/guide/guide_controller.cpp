/*
 * Keeps a programme guide fetched, matched to the catalogue and ready for lookups from the main
 * loop. refresh_if_due() asks the policy and starts the updater; a stored result goes through
 * _refreshed() to _match(), whose thread opens and matches the guide, and _matched() then swaps
 * the database, matcher and keys in together and tells the pages. Each lookup notes when its
 * answer stops being true, which sets the timer that makes the pages ask again. Catalogue changes
 * and due checks do nothing until start() has run.
 */
#include "app/guide/guide_controller.h"

#include <time.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "app/catalog/catalog_page.h"
#include "app/guide/guide_day_dialog.h"
#include "app/player/player_controller.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/window_action.h"
#include "base/boundary.h"
#include "base/language.h"
#include "base/timing.h"
#include "catalog/channel.h"
#include "catalog/search_rules.h"

namespace orvalis {

namespace {

// Whole seconds since the Unix epoch; the division drops the fraction.
int64_t system_now()
{
    return g_get_real_time() / G_USEC_PER_SEC;
}

// The calling thread's processor time, in nanoseconds.
int64_t thread_cpu_ns()
{
    // The clock counts for the calling thread alone, so two readings can be subtracted only when
    // one thread took both.
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return int64_t(spent.tv_sec) * 1'000'000'000 + spent.tv_nsec;
}

// Closes a guide on a thread of its own: dropping the pages of a large one
// costs the main loop a frame.
void close_elsewhere(std::shared_ptr<GuideDatabase> database)
{
    if (!database || !database->available())
        return;
    // The thread captures the database and nothing of the controller, so it may outlive it. The
    // pages are freed here only if this was the last reference.
    std::thread([old = std::move(database)]() mutable {
        guarded(G_LOG_DOMAIN, "guide close", [&] {
            TimingScope closing("guide close");
            old.reset();
        });
    }).detach();
}

// The guide channels of `keys` (one per catalogue entry, 0 for none), each
// once, in catalogue order, at most `most` of them.
std::vector<int64_t> first_guide_channels(const std::vector<int64_t> &keys, size_t most)
{
    std::vector<int64_t> channels;
    std::unordered_set<int64_t> seen;
    // With keys 0, 7, 7, 3, 9 and a limit of 2 the result is 7, 3: the 0 and the second 7 are
    // passed over, and the loop ends before 9.
    for (int64_t key : keys) {
        if (channels.size() >= most)
            break;
        if (key && seen.insert(key).second)
            channels.push_back(key);
    }
    return channels;
}

} // namespace

GuideController::GuideController(WindowImpl &window) : _window(window)
{
    _make_updater();
    // The pointer is set from the start, so callers can ask the database without a null check
    // before the first matching is done.
    _database = std::make_shared<GuideDatabase>();
}

GuideController::~GuideController()
{
    dispose();
}

void GuideController::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    // The matching and read-ahead threads are detached and are not waited for. They post back with
    // a token of this lifetime, so its generation moves on before anything is torn down.
    _lifetime.next_generation();
    // The exchange zeroes the id along with the removal, so that no source is removed twice.
    if (_tick_source)
        g_source_remove(std::exchange(_tick_source, 0));
    if (_due_source)
        g_source_remove(std::exchange(_due_source, 0));
    if (_ahead_source)
        g_source_remove(std::exchange(_ahead_source, 0));
    if (_probe_source)
        g_source_remove(std::exchange(_probe_source, 0));
    _file_dialog.reset();
    // Cancels a refresh under way and waits for its thread.
    _updater.reset();
}

void GuideController::_make_updater()
{
    GuideRefreshOptions options;
    // Held by the window for its life, which outlasts ours.
    options.credentials = _window.credentials().get();
    if (_clock)
        options.clock = _clock;
    _updater = std::make_unique<GuideUpdater>(std::move(options));
}

int64_t GuideController::now() const
{
    return _clock ? _clock() : system_now();
}

void GuideController::set_clock(std::function<int64_t()> clock)
{
    _clock = std::move(clock);
    // The refresh drops programmes by the same clock the pages read.
    if (!refreshing())
        _make_updater();
    // No time is below -1, so the next search reads the titles again by the new clock.
    _titles_until = -1;
}

void GuideController::install_actions()
{
    static const GActionEntry entries[] = {
        {"guide-file",
         window_action<[](WindowImpl &w) { w.guide().show_file_dialog(); }>,
         nullptr,
         nullptr,
         nullptr,
         {}},
    };
    add_window_actions(_window.gobj(), entries, G_N_ELEMENTS(entries));
}

void GuideController::start()
{
    if (_started || _disposed)
        return;
    _started = true;
    // Both timers repeat and hold a raw this; dispose() removes them.
    _due_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, DUE_CHECK_SECONDS,
        [](gpointer data) -> gboolean {
            auto *self = static_cast<GuideController *>(data);
            guarded(G_LOG_DOMAIN, "guide due check", [self] { self->refresh_if_due(); });
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    _ahead_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, guint(GuideDatabase::READ_AHEAD_EVERY_SECONDS),
        [](gpointer data) -> gboolean {
            auto *self = static_cast<GuideController *>(data);
            guarded(G_LOG_DOMAIN, "guide read ahead", [self] { self->_read_ahead_again(); });
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    // Has to follow _started, without which it returns at once. It also takes up a catalogue that
    // was loaded before the start.
    catalog_changed();
}

void GuideController::catalog_changed()
{
    if (!_started || _disposed)
        return;
    std::shared_ptr<const Catalog> catalog = _window.library().catalog();
    // Catalogues are compared by identity, not by content. One already matched, or being matched
    // now, is not matched again; _matching is a weak pointer, so it does not keep an old catalogue
    // alive.
    if (catalog != _matched_catalog && catalog != _matching.lock())
        _match();
    // Asked even when the catalogue is the same, since the guide's sources are read from the
    // library too.
    refresh_if_due();
}

std::vector<GuideSource> GuideController::_sources() const
{
    // A file the user picked replaces the provider's and the library's sources altogether.
    if (_picked)
        return {*_picked};
    std::vector<GuideSource> sources;
    auto profile = _window.library().provider();
    // A missing field reads as an empty string, so the checks below treat absent and blank alike.
    auto field = [&](const char *name) {
        auto found = profile->find(name);
        return found == profile->end() ? std::string() : found->second;
    };
    if (field("kind") == "xtream") {
        // The password joins the address only when the guide is fetched.
        if (!field("server").empty() && !field("username").empty())
            sources.push_back(GuideSource::provider(field("server"), field("username")));
        return sources;
    }
    for (const std::string &address : _window.library().guide_addresses)
        sources.push_back(GuideSource::address(address));
    return sources;
}

void GuideController::refresh_if_due()
{
    if (!_started || _disposed)
        return;
    std::vector<GuideSource> sources = _sources();
    // Taken before the sources are moved into the updater.
    std::string fingerprint = sources_fingerprint(sources);
    if (refreshing()) {
        // Several requests during one refresh leave a single flag, so they lead to one more check
        // when it ends.
        _refresh_again = true;
        return;
    }
    // A guide just stored is not open yet: its matching comes first.
    std::optional<GuideInfo> stored = _stored_info;
    if (!stored && available())
        stored = _database->info();
    if (!_policy.due(now(), fingerprint, stored))
        return;
    _set_activity(true);
    _start_probe();
    // The fingerprint travels with the refresh, so that the policy records the result against the
    // sources it was fetched from, even if they have changed since.
    _updater->start(std::move(sources), [this, fingerprint](GuideRefresh result) {
        guarded(G_LOG_DOMAIN, "guide refreshed", [&] { _refreshed(fingerprint, result); });
    });
}

void GuideController::_refreshed(const std::string &fingerprint, const GuideRefresh &result)
{
    _set_activity(false);
    // The policy is told of each result, successful or not, so finished() has to stay the first
    // operand; its answer also decides whether an error is shown.
    if (_policy.finished(now(), fingerprint, result) && !result.error.empty())
        _window.toast(result.error, 6);
    if (result.stored) {
        // Between here and _matched() the open database is still the former one, so
        // refresh_if_due() goes by this copy.
        _stored_info = result.info;
        // The probe runs on through the matching, and the turn that updates the pages ends it.
        // With nothing stored there is no matching, so it ends here.
        _match();
    } else
        _stop_probe();
    // The flag is cleared before the call, which may set it again.
    if (std::exchange(_refresh_again, false))
        refresh_if_due();
}

void GuideController::_set_activity(bool running)
{
    _window.catalog().set_guide_activity(running);
}

void GuideController::show_file_dialog()
{
    // The pointer doubles as the sign that a dialog is open, so a second request does nothing. The
    // callback resets it whether or not a file was chosen.
    if (_file_dialog)
        return;
    _file_dialog = adopt(gtk_file_dialog_new());
    GtkFileDialog *dialog = _file_dialog.get();
    gtk_file_dialog_set_title(dialog, _("Abrir guía de programación").c_str());
    gtk_file_dialog_set_accept_label(dialog, _("Abrir").c_str());
    gtk_file_dialog_set_modal(dialog, true);
    auto filter = adopt(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), _("Guías XMLTV").c_str());
    for (const char *pattern : {"*.xml", "*.xml.gz", "*.xmltv", "*.gz"})
        gtk_file_filter_add_pattern(filter.get(), pattern);
    _open_one_file(dialog, filter.get(), _window.gobj(), _window.cancellable(), _lifetime.token(),
                   [this](std::optional<std::string> path) {
                       _file_dialog.reset();
                       if (path)
                           open_file(*path);
                   });
}

void GuideController::open_file(const std::string &path)
{
    // Set before either path below, because both lead to _sources(), which reads it.
    _picked = GuideSource::file(path);
    if (refreshing()) {
        // The refresh under way reads the sources of before.
        _updater->cancel();
        // _refreshed() finds this flag and calls refresh_if_due(), which then reads the picked
        // file.
        _refresh_again = true;
        return;
    }
    refresh_if_due();
}

// Matching

void GuideController::_match()
{
    std::shared_ptr<const Catalog> catalog = _window.library().catalog();
    // Numbers each matching so that only the newest counts. If 5 and 6 overlap, _matched() drops 5
    // even when it arrives last.
    uint64_t generation = ++_match_generation;
    _matching = catalog;
    // The worker opens the stored guide itself, matches the catalogue's
    // snapshot (which never changes) against it and reads ahead what the
    // cards will ask, so that the main loop gets a guide ready to answer.
    std::thread([this, token = _lifetime.token(), generation, catalog, at = now(),
                 path = guide_database_path()] {
        // This runs off the main loop and uses only captured values, the time and the path among
        // them. The captured this is just handed on to the posted function; reading members here
        // would race with the main loop.
        guarded(G_LOG_DOMAIN, "guide matching", [&] {
            Matched matched;
            matched.catalog = catalog;
            {
                TimingScope timing("guide match");
                matched.database = std::make_shared<GuideDatabase>(path);
                std::vector<GuideChannel> channels = matched.database->channels();
                matched.matcher = std::make_shared<const GuideMatcher>(channels);
                // Without a guide no entry has a channel: no key per entry.
                if (!channels.empty())
                    matched.keys.assign(catalog->size(), 0);
                // The keys run parallel to the catalogue, and entries that are not live keep 0.
                // Without channels the vector is empty, so the condition also keeps the loop from
                // indexing it.
                for (Catalog::Index i = 0; !channels.empty() && i < catalog->size(); ++i) {
                    EntryView entry = (*catalog)[i];
                    if (entry.kind() == ContentKind::LIVE)
                        matched.keys[i] = matched.matcher->match(entry.tvg_id(), entry.name());
                }
            }
            {
                TimingScope timing("guide read ahead");
                matched.ahead = first_guide_channels(matched.keys, READ_AHEAD_CHANNELS);
                matched.database->read_ahead(matched.ahead, at);
            }
            post_to_main(token, [this, generation, matched = std::move(matched)]() mutable {
                _matched(generation, std::move(matched));
            });
        });
    }).detach();
}

void GuideController::_matched(uint64_t generation, Matched matched)
{
    // An outdated result still holds an open database, which is closed off the main loop like any
    // other.
    if (_disposed || generation != _match_generation) {
        close_elsewhere(std::move(matched.database));
        return;
    }
    {
        TimingScope timing("guide reopen");
        // The guide the worker matched against; a newer one has its own
        // matching under way.
        close_elsewhere(std::exchange(_database, std::move(matched.database)));
        _stored_info.reset();
        // The catalogue and the keys have to change together: a key is found by its index in this
        // very catalogue.
        _matched_catalog = std::move(matched.catalog);
        _matching.reset();
        _matcher = std::move(matched.matcher);
        _keys = std::move(matched.keys);
        _ahead_keys = std::move(matched.ahead);
        // The cached titles and the noted change came from the former guide. INT64_MAX lets the
        // first lookup in the new one set the timer again.
        _titles.clear();
        _titles_until = -1;
        _next_change = INT64_MAX;
    }
    // The pages follow in a main-loop turn of their own, after a frame.
    post_to_main(
        _lifetime.token(),
        [this] {
            // The pages are updated while the probe still runs, so their work is measured too. A
            // refresh that has begun meanwhile keeps the probe for itself.
            _guide_changed();
            if (!refreshing())
                _stop_probe();
        },
        true);
}

void GuideController::_read_ahead_again()
{
    // A refresh under way reads ahead with its own matching.
    if (_disposed || !available() || _ahead_keys.empty() || refreshing() || !_matching.expired())
        return;
    // Reads ahead again from the present time, in a database opened afresh by the thread, while
    // lookups go on in the current one. The arguments, the fetch time included, are read here on
    // the main loop before the thread starts.
    std::thread([this, token = _lifetime.token(), generation = _match_generation, at = now(),
                 keys = _ahead_keys, fetched = _database->info().fetched_at,
                 path = guide_database_path()] {
        guarded(G_LOG_DOMAIN, "guide read ahead", [&] {
            std::shared_ptr<GuideDatabase> database;
            {
                TimingScope timing("guide read ahead");
                database = std::make_shared<GuideDatabase>(path);
                database->read_ahead(keys, at);
            }
            // The file may have been replaced by a newer guide before _match() raised the
            // generation, so the fetch time is compared as well: _keys and _matcher belong to the
            // guide they were made from.
            post_to_main(token, [this, generation, fetched, database]() mutable {
                // Only the same guide, still matched as it was, takes its place.
                if (_disposed || generation != _match_generation || !database->available() ||
                    database->info().fetched_at != fetched) {
                    close_elsewhere(std::move(database));
                    return;
                }
                close_elsewhere(std::exchange(_database, std::move(database)));
            });
        });
    }).detach();
}

bool GuideController::matched() const
{
    // False from the moment the library holds another catalogue until its matching arrives;
    // meanwhile the indices of the new one do not fit _keys.
    return _matched_catalog && _matched_catalog == _window.library().catalog();
}

int64_t GuideController::key_of(Catalog::Index index) const
{
    // The bound also covers a catalogue matched without a guide, which has no keys at all.
    if (!matched() || index >= _keys.size())
        return 0;
    return _keys[index];
}

int64_t GuideController::key_of(const Channel &channel) const
{
    // Needs no catalogue index, so it works from the last matcher even while matched() is false.
    // The price is a match at each call.
    if (!_matcher || content_kind(channel.content_type) != ContentKind::LIVE)
        return 0;
    return _matcher->match(channel.tvg_id, channel.name);
}

// Lookups

std::optional<NowAndNext> GuideController::now_and_next(Catalog::Index index)
{
    return _lookup(key_of(index));
}

std::optional<NowAndNext> GuideController::now_and_next(const Channel &channel)
{
    return _lookup(key_of(channel));
}

std::optional<NowAndNext> GuideController::_lookup(int64_t key)
{
    if (!key || !available())
        return std::nullopt;
    // The single key is passed as a range of length one, and front() relies on getting one answer
    // for it.
    NowAndNext guide = std::move(_database->now_and_next({&key, 1}, now()).front());
    _note(guide);
    if (!guide.now && guide.next.empty())
        return std::nullopt;
    return guide;
}

std::vector<Catalog::Index>
GuideController::entries_by_programme(const std::vector<std::string> &terms)
{
    std::vector<Catalog::Index> entries;
    if (terms.empty() || !matched() || !available())
        return entries;
    int64_t at = now();
    // The titles serve until the first of them ends. Read at 1000 with stops at 1800 and 1500,
    // they are used up to 1499 and read again at 1500. A clock set back before _titles_from reads
    // them again too.
    if (at < _titles_from || at >= _titles_until) {
        TimingScope timing("guide titles");
        _titles = _database->current_titles(at);
        _titles_from = at;
        _titles_until = INT64_MAX;
        for (const CurrentTitle &title : _titles)
            _titles_until = std::min(_titles_until, title.stop);
    }
    std::unordered_set<int64_t> channels;
    // All the terms must be found in one title; terms spread over two programmes do not match.
    for (const CurrentTitle &title : _titles)
        if (std::all_of(terms.begin(), terms.end(), [&](const std::string &term) {
                return contains_term(title.search_text, term);
            }))
            channels.insert(title.channel);
    if (channels.empty())
        return entries;
    // Walks the keys and not the channels, so the result is in catalogue order and holds each
    // entry that shares a channel.
    for (Catalog::Index i = 0; i < _keys.size(); ++i)
        if (_keys[i] && channels.contains(_keys[i]))
            entries.push_back(i);
    return entries;
}

void GuideController::show_schedule(const Channel &channel)
{
    int64_t key = key_of(channel);
    if (!key || !available())
        return;
    // One reading of the clock serves both the schedule and the dialog, so they cannot disagree
    // about the present.
    int64_t at = now();
    show_guide_day_dialog(_window, channel.name, _database->schedule(key, at), at);
}

// The programme-end timer

void GuideController::_note(const NowAndNext &guide)
{
    // With a programme on until 1800 the change is 1800; with none on and the next at 2000 it is
    // 2000; with neither it is INT64_MAX, which the test below turns away.
    int64_t change = guide.now            ? guide.now->stop
                     : guide.next.empty() ? INT64_MAX
                                          : guide.next.front().start;
    // One timer serves all the lookups, so only a change earlier than the one noted matters.
    if (change >= _next_change)
        return;
    _next_change = change;
    _schedule_tick();
}

void GuideController::_schedule_tick()
{
    if (_disposed || _next_change == INT64_MAX)
        return;
    int64_t at = now();
    // A change 5 seconds past gives -5, raised to 1, so the timer is never set for no delay. A
    // distant one is cut to the maximum, so that the progress bars still move on.
    int64_t delay = std::clamp<int64_t>(_next_change - at, 1, TICK_MAX_SECONDS);
    // A timer that fires no later than needed is kept; _on_tick() calls here again for the rest of
    // the wait.
    if (_tick_source && _tick_at <= at + delay)
        return;
    if (_tick_source)
        g_source_remove(_tick_source);
    _tick_at = at + delay;
    _tick_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, guint(delay),
        [](gpointer data) -> gboolean {
            auto *self = static_cast<GuideController *>(data);
            // Cleared before the work, because _on_tick() may set a new timer and returning
            // G_SOURCE_REMOVE ends this one. A stale id would look like a timer still waiting.
            self->_tick_source = 0;
            self->_tick_at = INT64_MAX;
            guarded(G_LOG_DOMAIN, "guide tick", [self] { self->_on_tick(); });
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GuideController::_on_tick()
{
    // The pages look up what they show again, which notes the next change;
    // between two changes the bars of the programmes on screen move on.
    bool ended = now() >= _next_change;
    // Reset before the pages look things up: _note() takes only earlier times, so the change just
    // passed would shut out each later one.
    if (ended)
        _next_change = INT64_MAX;
    _guide_changed(ended);
    // Needed when nothing ended, as the noted change stands and no lookup sets a timer for it. If
    // a lookup has already set one, this keeps it.
    _schedule_tick();
}

void GuideController::clock_changed()
{
    // The waiting timer was set by the clock as it was, so it is dropped and a tick is run at
    // once.
    if (_tick_source)
        g_source_remove(std::exchange(_tick_source, 0));
    _tick_at = INT64_MAX;
    _on_tick();
}

void GuideController::_start_probe()
{
    // Runs only while timing is on, and a refresh that overlaps an earlier one's matching goes on
    // with the same probe.
    if (!timing_enabled() || _probe_source)
        return;
    constexpr guint PROBE_MS = 2;
    _probe_last_ns = timing_now_ns();
    _probe_started_ns = _probe_last_ns;
    _probe_last_cpu_ns = thread_cpu_ns();
    _probe_longest_ns = 0;
    _probe_longest_work_ns = 0;
    // The timer asks for a turn every 2 ms, so a longer wait between two calls shows that the main
    // loop was held up.
    _probe_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, PROBE_MS,
        [](gpointer data) -> gboolean {
            auto *self = static_cast<GuideController *>(data);
            int64_t at = timing_now_ns();
            self->_probe_gap(at);
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
}

void GuideController::_probe_gap(int64_t at)
{
    // Each gap that cost a frame is written with when it began after the
    // refresh's start, so that other start-up work can be told apart, and
    // with the main thread's own processor time in it: on a loaded machine
    // a gap may be the scheduler's, not the main loop's work.
    constexpr int64_t FRAME_NS = 16'000'000;
    // The gap is elapsed time and the work is processor time over the same stretch: a gap of 40 ms
    // with 3 ms of work means the thread was mostly waiting.
    int64_t gap = at - _probe_last_ns;
    int64_t work = thread_cpu_ns() - _probe_last_cpu_ns;
    if (gap > FRAME_NS) {
        char event[96];
        g_snprintf(event, sizeof event, "guide refresh main-loop gap at +%.1f s (%.1f ms working)",
                   double(_probe_last_ns - _probe_started_ns) / 1e9, double(work) / 1e6);
        report_timing(event, double(gap) / 1e6);
    }
    // The two maxima are kept apart and may come from different gaps.
    _probe_longest_ns = std::max(_probe_longest_ns, gap);
    _probe_longest_work_ns = std::max(_probe_longest_work_ns, work);
    _probe_last_ns = at;
    // Read anew, so that the cost of writing the report is not counted as work in the next gap.
    _probe_last_cpu_ns = thread_cpu_ns();
}

void GuideController::_stop_probe()
{
    if (!_probe_source)
        return;
    g_source_remove(std::exchange(_probe_source, 0));
    // Closes the last, still open gap, so that work done since the last timer call is counted
    // before the totals are written.
    _probe_gap(timing_now_ns());
    report_timing("guide refresh longest main-loop gap", double(_probe_longest_ns) / 1e6);
    report_timing("guide refresh longest main-loop work", double(_probe_longest_work_ns) / 1e6);
}

void GuideController::_guide_changed(bool programmes_changed)
{
    // The catalogue page learns whether programmes changed or only time moved on; the player is
    // told in both cases.
    _window.catalog().on_guide_changed(programmes_changed);
    _window.player().on_guide_changed();
}

} // namespace orvalis
