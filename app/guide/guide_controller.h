#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/gobject_ptr.h"
#include "base/main_loop.h"
#include "catalog/catalog.h"
#include "guide/guide_database.h"
#include "guide/guide_matcher.h"
#include "guide/guide_refresh_policy.h"
#include "guide/guide_source.h"
#include "guide/guide_updater.h"

namespace orvalis {

class WindowImpl;
struct Channel;

// The programme guide area of the window: refreshes the stored guide in the
// background when the catalogue names one and it is due, keeps it open for
// the lookups of the cards and the player, matches the current catalogue to
// its channels (on a worker, once per catalogue and guide), tells the pages
// when a programme on screen ends, and shows a channel's day.  Main loop
// only; made with the window after the sources area.
class GuideController
{
  public:
    // The longest the programme-end timer sleeps: the bars of the cards on
    // screen move on this often, and a clock that jumped (a suspended
    // machine) is noticed soon.
    static constexpr int64_t TICK_MAX_SECONDS = 60;
    // How often a due refresh is looked for while the window is open.
    static constexpr guint DUE_CHECK_SECONDS = 600;
    // The most guide channels read ahead when a guide is opened: those of
    // the first entries of the catalogue.
    static constexpr size_t READ_AHEAD_CHANNELS = 2000;

    explicit GuideController(WindowImpl &window);
    ~GuideController();
    GuideController(const GuideController &) = delete;
    GuideController &operator=(const GuideController &) = delete;

    // The "win.guide-file" action.
    void install_actions();
    // The window is built: matches the catalogue and refreshes when due.
    void start();
    // The catalogue may have changed: matches it again and refreshes when
    // due.  Cheap when the catalogue is the one matched already.
    void catalog_changed();
    // "Abrir guía de programación…": a file dialog; the file chosen becomes
    // the guide's source for the rest of the run.
    void show_file_dialog();
    void open_file(const std::string &path);
    // Refreshes now when the sources are due, whatever the timers say.
    void refresh_if_due();
    bool refreshing() const { return _updater && _updater->running(); }

    // What an entry of the current catalogue shows now; nothing when it has
    // no guide channel.  Lookups of entries on screen only: each one notes
    // when its programme ends, for the timer.
    std::optional<NowAndNext> now_and_next(Catalog::Index index);
    std::optional<NowAndNext> now_and_next(const Channel &channel);
    bool has_guide(Catalog::Index index) const { return key_of(index) != 0; }
    bool has_guide(const Channel &channel) const { return key_of(channel) != 0; }
    // Entries of the current catalogue whose current programme's title holds
    // every search term, in catalogue order.
    std::vector<Catalog::Index> entries_by_programme(const std::vector<std::string> &terms);
    // The channel's day dialog, over the window.
    void show_schedule(const Channel &channel);

    // Now, in UTC seconds.  Tests set their own clock, then call
    // clock_changed() as the timer would when a programme ends.
    int64_t now() const;
    void set_clock(std::function<int64_t()> clock);
    void clock_changed();
    // Ready once the current catalogue was matched with the stored guide.
    bool matched() const;
    bool available() const { return _database && _database->available(); }
    // No refresh runs and the catalogue is matched with the guide stored.
    bool settled() const { return !refreshing() && matched(); }
    void dispose();

  private:
    int64_t key_of(Catalog::Index index) const;
    int64_t key_of(const Channel &channel) const;
    std::optional<NowAndNext> _lookup(int64_t key);
    std::vector<GuideSource> _sources() const;
    void _make_updater();
    void _match();
    // What the matching worker hands over: the guide it matched against,
    // opened and read ahead for `ahead`, the guide channels of the catalogue.
    struct Matched {
        std::shared_ptr<const Catalog> catalog;
        std::shared_ptr<const GuideMatcher> matcher;
        std::vector<int64_t> keys;
        std::vector<int64_t> ahead;
        std::shared_ptr<GuideDatabase> database;
    };
    void _matched(uint64_t generation, Matched matched);
    // The open guide read ahead anew by a connection opened on a worker.
    void _read_ahead_again();
    void _refreshed(const std::string &fingerprint, const GuideRefresh &result);
    void _set_activity(bool running);
    void _note(const NowAndNext &guide);
    void _schedule_tick();
    void _on_tick();
    // `programmes_changed`: a programme on screen ended, or the guide is
    // new; otherwise only the time moved on.
    void _guide_changed(bool programmes_changed = true);
    // With the timing trace on: the longest the main loop went unanswered
    // from a refresh's start to the pages showing its guide.
    void _start_probe();
    void _stop_probe();
    void _probe_gap(int64_t at);

    WindowImpl &_window;
    std::function<int64_t()> _clock;
    std::unique_ptr<GuideUpdater> _updater;
    GuideRefreshPolicy _policy;
    // Shared only to move between threads: the main thread alone uses it.
    std::shared_ptr<GuideDatabase> _database;
    std::optional<GuideSource> _picked;
    bool _refresh_again = false; // the sources changed while a refresh ran
    // What the guide stored last says of itself, until it is open.
    std::optional<GuideInfo> _stored_info;

    // The matching of the current catalogue: its snapshot and one guide key
    // per entry (0 for none), and the matcher for channels the player plays.
    std::shared_ptr<const Catalog> _matched_catalog;
    std::weak_ptr<const Catalog> _matching;
    std::vector<int64_t> _keys;
    std::vector<int64_t> _ahead_keys; // the guide channels read ahead
    std::shared_ptr<const GuideMatcher> _matcher;
    uint64_t _match_generation = 0;

    // The current titles for search, until the first of them ends.
    std::vector<CurrentTitle> _titles;
    int64_t _titles_from = 0;
    int64_t _titles_until = -1;

    // The earliest moment a programme looked up ends or one starts.
    int64_t _next_change = INT64_MAX;
    guint _tick_source = 0;
    int64_t _tick_at = INT64_MAX;
    guint _due_source = 0;
    guint _ahead_source = 0;
    guint _probe_source = 0;
    int64_t _probe_last_ns = 0;
    int64_t _probe_started_ns = 0;
    int64_t _probe_last_cpu_ns = 0;
    int64_t _probe_longest_work_ns = 0;
    int64_t _probe_longest_ns = 0;
    GObjectPtr<GtkFileDialog> _file_dialog;
    bool _started = false;
    bool _disposed = false;
    Lifetime _lifetime; // last: pending deliveries die before the rest
};

} // namespace orvalis
