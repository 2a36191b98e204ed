#pragma once

#include <functional>

#include <adwaita.h>
#include <gtk/gtk.h>

#include "state/catalogue_filter.h"

namespace orvalis {

// The bar of five drop-downs (content type, group, year, rating, order), the
// switch that lets the search look at live channels' current programmes and
// the clear button between the page header and the grid.  It only shows
// what the catalogue's filter logic decided and reports what the user
// picked; the page decides what follows.
class FilterBar
{
  public:
    enum class Control { TYPE, GROUP, YEAR, RATING, ORDER, PROGRAMMES };

    // Long option lists are handed to their drop-down a step at a time.
    static constexpr size_t FILL_STEP = 32;

    FilterBar(std::function<void(Control)> on_change, std::function<void()> on_clear);
    ~FilterBar();
    FilterBar(const FilterBar &) = delete;
    FilterBar &operator=(const FilterBar &) = delete;

    // The bar, floating until the page takes it.
    GtkWidget *widget() const { return _bar; }
    // Shows `controls`: which controls show, their options and selections.
    // The caller holds its syncing flag, so the drop-downs' own signals are
    // ignored meanwhile.  A list longer than FILL_STEP gets its first step
    // now and the rest in later turns of the main loop, a step each, with
    // frames drawn between; selection() answers from `controls` meanwhile.
    void apply(const FilterControls &controls);
    // What the drop-downs select now, read through the options last applied.
    FilterSelection selection() const;
    void apply_indicators(const FilterIndicators &indicators);
    // The programme switch shows only where a guide can answer; off by default.
    void set_programme_search_shown(bool shown);
    bool programme_search() const;
    GtkToggleButton *programme_toggle() const { return _programmes; }
    // Whether some options are still being handed over (tests).
    bool filling() const { return _fill_source != 0; }
    // Stops handing options over (the page goes away).
    void dispose();

  private:
    struct Dropdown {
        GtkWidget *control = nullptr; // the titled box
        GtkDropDown *dropdown = nullptr;
        GtkStringList *model = nullptr;
        std::vector<std::string> labels; // all the options, in the model or on their way
        size_t shown = 0;                // how many the model holds
        size_t selected = 0;             // the row selected once all are in
        bool filling() const { return shown < labels.size(); }
    };
    void _build(Dropdown &slot, Control control, std::string_view title);
    void _replace(Dropdown &slot, std::vector<std::string> labels, size_t selected);
    // Hands the next step of options over; false once all are in.
    bool _fill_step();
    void _show_options(Dropdown &slot, size_t to, guint removed);
    void _select(Dropdown &slot, size_t row);

    std::function<void(Control)> _on_change;
    std::function<void()> _on_clear;
    GtkWidget *_bar = nullptr;
    GtkWidget *_clear = nullptr;
    GtkWidget *_programmes_control = nullptr;
    GtkToggleButton *_programmes = nullptr;
    Dropdown _type, _group, _year, _rating, _order;
    FilterControls _controls;
    guint _fill_source = 0;
    // Set while the bar itself moves a selection: no change to report.
    bool _quiet = false;
};

} // namespace orvalis
