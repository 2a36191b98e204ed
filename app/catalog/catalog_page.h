#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <adwaita.h>
#include <gtk/gtk.h>

#include "app/catalog/channel_card.h"
#include "state/catalogue_filter.h"
#include "state/library.h"

namespace orvalis {

class WindowImpl;
class CatalogGrid;
class FilterBar;

// The catalogue area: the page "library" of the window with its sidebar
// (brand, source, the six views), its header (title, refresh, search), the
// filter bar and a body that shows the grid, the empty page or the
// downloads page.  It owns the window's browsing state: the view, the
// filters' choices, the search and the per-view groups.
class CatalogPage
{
  public:
    static constexpr int SIDEBAR_MIN_WIDTH = Library::SIDEBAR_MIN_WIDTH;
    static constexpr int SIDEBAR_MAX_WIDTH = Library::SIDEBAR_MAX_WIDTH;
    static constexpr guint SIDEBAR_SAVE_MS = 400;
    static constexpr guint MEMORY_RELEASE_MS = 1000;
    // Refreshes that never rest for a second still give memory back after
    // this long.
    static constexpr guint MEMORY_RELEASE_MAX_WAIT_MS = 2000;
    // Catalogues this size or larger compute their filter keys on a worker.
    static constexpr size_t KEYS_ON_WORKER = 20000;

    explicit CatalogPage(WindowImpl &window);
    ~CatalogPage();
    CatalogPage(const CatalogPage &) = delete;
    CatalogPage &operator=(const CatalogPage &) = delete;

    // The page's root widget, floating until the window's stack takes it.
    GtkWidget *widget() const { return _paned; }
    // The window actions of the catalogue.
    void install_actions();

    // Recomputes what may be shown and redraws the page.
    void refresh_library(bool reset_view = true);
    // A catalogue the library is storing before it takes it: its filter keys
    // are made meanwhile, unless those of the catalogue shown still are.
    // nullptr drops the keys of one that was not taken.
    void prepare_keys(std::shared_ptr<const Catalog> upcoming);
    // Refills the grid from the current filters, or picks the empty page.
    void refresh_cards(bool reset_scroll = false);
    // Opens the "downloads" view, leaving the player page first.
    void show_downloads_view();
    // The downloads area hands its page and its badge text in.
    void set_downloads_page(GtkWidget *page);
    void set_navigation_badge(const std::string &view_key, const std::string &text,
                              const std::string &tooltip = {});
    // A download changed: the badge, the downloads subtitle and the pills of
    // the cards on screen follow.
    void on_downloads_changed();
    // Empties the search field (a new source came in).
    void clear_search();
    // A guide refresh runs, or ended: the sidebar's source block shows a
    // spinner and a label meanwhile.
    void set_guide_activity(bool running);
    // The guide was replaced or a programme on screen ended (or, without
    // `programmes_changed`, only time passed): the cards on screen show what
    // is on now, and a search by programme runs again when titles changed.
    void on_guide_changed(bool programmes_changed = true);
    // Writes the pending sidebar and group saves now (window teardown).
    void flush_pending_saves();
    void dispose();

    const CatalogueView &view() const { return _view; }
    // Ready once the filter keys of the current catalogue exist.
    bool ready() const;
    CatalogGrid &grid() { return *_grid; }
    FilterBar &filter_bar() { return *_filter_bar; }
    GtkSearchEntry *search_entry() const { return _search; }
    // Whether the cards show the search field's text: no debounce pending and
    // the last refresh used the text the field holds now.
    bool search_settled() const;
    // The sidebar's navigation button of a view (tests and keyboard focus).
    GtkToggleButton *navigation_button(const std::string &view_key) const;
    // How many times the page gave freed memory back.
    size_t memory_releases() const { return _memory_releases; }

    // Asked by the grid.
    channel_card::Options card_options(Catalog::Index index);
    std::string accessible_label(Catalog::Index index) const;
    void activate_entry(Catalog::Index index);

  private:
    GtkWidget *_build_sidebar();
    GtkWidget *_build_brand();
    GtkWidget *_build_main();
    GtkWidget *_build_empty_page();
    void _on_navigation(const std::string &key);
    void _on_sidebar_position();
    void _update_page_copy();
    void _set_page_title();
    void _sync_filter_controls(std::optional<std::string> preferred_group = std::nullopt);
    void _sync_filter_indicators();
    void _on_filter_change(int control);
    void _on_search_changed();
    // The search also looks at live channels' current programmes.
    bool _searching_programmes() const;
    void _sync_programme_search();
    void _clear_filters();
    void _clear_narrowing();
    void _show_empty(const std::string &title, const std::string &description, bool actions,
                     const std::string &clear_label);
    void _open_card_menu(GtkWidget *card, double x, double y);
    void _download_from_card(GtkWidget *card, Catalog::Index index);
    void _set_adult(bool shown);
    void _ask_adult();
    void _count_available();
    void _request_keys(std::shared_ptr<const Catalog> catalog);
    void _trace_after_paint(const char *event, int64_t start_ns);
    void _release_memory_later();
    std::string _search_text() const;

    WindowImpl &_window;
    std::unique_ptr<CatalogGrid> _grid;
    std::unique_ptr<FilterBar> _filter_bar;

    GtkWidget *_paned = nullptr;
    GtkWidget *_source_block = nullptr;
    GtkWidget *_source_name = nullptr;
    GtkWidget *_source_summary = nullptr;
    GtkWidget *_guide_activity = nullptr;
    GtkWidget *_guide_spinner = nullptr;
    GtkWidget *_page_title = nullptr;
    GtkWidget *_page_subtitle = nullptr;
    GtkWidget *_refresh_button = nullptr;
    GtkSearchEntry *_search = nullptr;
    GtkStack *_body = nullptr;
    AdwStatusPage *_empty = nullptr;
    GtkWidget *_empty_actions = nullptr;
    GtkWidget *_clear_narrowing_button = nullptr;
    GtkWidget *_downloads_page = nullptr;
    struct Navigation {
        GtkToggleButton *button = nullptr;
        GtkWidget *title = nullptr;
        GtkWidget *badge = nullptr;
    };
    std::map<std::string, Navigation> _navigation;

    CatalogueView _view;
    std::map<std::string, std::string> _group_choices;
    bool _syncing = false;
    std::shared_ptr<const CatalogueFilterKeys> _keys;
    NarrowingFilter _filter; // the grid's list, narrowed in place while a search grows
    uint64_t _keys_generation = 0;
    std::weak_ptr<const Catalog> _keys_requested;
    // The catalogue whose search words a worker brought in for searching.
    std::weak_ptr<const Catalog> _search_prepared;
    // Made ahead for a catalogue the library has not taken yet.
    std::shared_ptr<const CatalogueFilterKeys> _prepared_keys;
    std::optional<bool> _refresh_waiting; // reset_view of a refresh waiting for keys
    CatalogueMarks _marks;
    // What the grid's cards were made for: a card whose entry stays is kept
    // only while neither changes.
    std::string _grid_view_key;
    std::vector<Catalog::Index> _grid_favorites;
    FilterControls _controls;
    std::map<std::string, std::string> _download_states;
    std::array<size_t, 5> _kind_count{};
    std::array<size_t, 5> _kind_groups{};
    size_t _available = 0;
    size_t _available_favorites = 0;
    size_t _available_recent = 0;

    guint _sidebar_save_source = 0;
    guint _group_save_source = 0;
    guint _search_source = 0;
    std::string _shown_query;  // the search text of the last card refresh
    guint _release_source = 0; // returns freed memory once the page rests
    int64_t _release_asked_at = 0;
    size_t _memory_releases = 0;
    int64_t _mapped_at = -1;
    bool _startup_reported = false;
    bool _disposed = false;
};

} // namespace orvalis
