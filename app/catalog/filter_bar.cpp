/*
 * Builds a wrapping row of titled drop-downs, a programme switch and a clear button, and
 * translates between drop-down rows and filter values. apply() keeps a copy of the controls and
 * passes each list to _replace(), which shows a first step and leaves the rest to one idle source
 * running _fill_step(). selection() reads rows back through that same copy, so labels and options
 * must keep the same order. Selection moves made by the bar raise _quiet, which keeps them from
 * being reported as user picks. The handlers and the idle source hold a bare pointer to the bar,
 * so it must outlive them.
 */
#include "app/catalog/filter_bar.h"

#include <algorithm>
#include <utility>

#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"

namespace orvalis {

namespace {

// Works on whole UTF-8 characters, so the "ú" of "Búsqueda" becomes "Ú"; a byte-wise conversion
// would leave it small.
std::string upper(const std::string &text)
{
    GCharPtr upper(g_utf8_strup(text.c_str(), -1));
    return upper.get();
}

// Translates at the time of the call, one label per option and in table order, because selection()
// uses the row number as the index into the table.
template <typename Options>
std::vector<std::string> labels_of(const Options &options)
{
    std::vector<std::string> labels;
    for (const auto &option : options)
        labels.push_back(_(option.label));
    return labels;
}

void set_marked(GtkWidget *widget, bool marked)
{
    if (marked)
        gtk_widget_add_css_class(widget, ACTIVE_FILTER_CLASS.data());
    else
        gtk_widget_remove_css_class(widget, ACTIVE_FILTER_CLASS.data());
}

} // namespace

FilterBar::FilterBar(std::function<void(Control)> on_change, std::function<void()> on_clear)
    : _on_change(std::move(on_change)), _on_clear(std::move(on_clear))
{
    _bar = adw_wrap_box_new();
    gtk_widget_add_css_class(_bar, "filter-bar");
    adw_wrap_box_set_child_spacing(ADW_WRAP_BOX(_bar), px(9));
    adw_wrap_box_set_line_spacing(ADW_WRAP_BOX(_bar), px(8));
    adw_wrap_box_set_natural_line_length(ADW_WRAP_BOX(_bar), px(760));

    _build(_type, Control::TYPE, CONTENT_FILTER_TITLE);
    _build(_group, Control::GROUP, GROUP_FILTER_TITLE);
    _build(_year, Control::YEAR, YEAR_FILTER_TITLE);
    _build(_rating, Control::RATING, RATING_FILTER_TITLE);
    _build(_order, Control::ORDER, ORDER_FILTER_TITLE);

    // The search matches against text, and the expression tells the drop-down to read it from each
    // item's "string" property.
    gtk_drop_down_set_enable_search(_group.dropdown, true);
    gtk_drop_down_set_expression(
        _group.dropdown, gtk_property_expression_new(GTK_TYPE_STRING_OBJECT, nullptr, "string"));
    gtk_widget_set_tooltip_text(GTK_WIDGET(_group.dropdown), _(GROUP_FILTER_TOOLTIP).c_str());
    gtk_widget_add_css_class(GTK_WIDGET(_group.dropdown), "group-filter");
    gtk_widget_add_css_class(_group.control, "group-filter-control");

    // First contents until apply() brings the real ones. The rows go in under _quiet, so on_change
    // is not called while the bar is being constructed.
    _replace(_type, labels_of(TYPE_FILTERS), 0);
    _replace(_group, {_(ALL_GROUPS)}, 0);
    _replace(_year, {_(ALL_YEARS)}, 0);
    _replace(_rating, labels_of(RATING_FILTERS), 0);
    _replace(_order, labels_of(SORT_OPTIONS), 0);

    _programmes_control = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(3));
    gtk_widget_add_css_class(_programmes_control, "filter-control");
    gtk_box_append(GTK_BOX(_programmes_control), _label(upper(_("Búsqueda")), 0, {"filter-label"}));
    _programmes = GTK_TOGGLE_BUTTON(gtk_toggle_button_new_with_label(_("En emisión").c_str()));
    gtk_widget_add_css_class(GTK_WIDGET(_programmes), "programme-search");
    std::string explained = _("Buscar también por el programa en emisión");
    gtk_widget_set_tooltip_text(GTK_WIDGET(_programmes), explained.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(_programmes), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   explained.c_str(), -1);
    // This handler does not look at _quiet, and GTK emits "toggled" for changes made in code too,
    // so setting the switch through programme_toggle() also reports PROGRAMMES. The call is
    // guarded because an exception must not unwind through GTK's C frames.
    g_signal_connect(_programmes, "toggled", G_CALLBACK(+[](GtkToggleButton *, FilterBar *self) {
                         guarded(G_LOG_DOMAIN, "programme search",
                                 [self] { self->_on_change(Control::PROGRAMMES); });
                     }),
                     this);
    gtk_box_append(GTK_BOX(_programmes_control), GTK_WIDGET(_programmes));
    gtk_widget_set_visible(_programmes_control, false);
    adw_wrap_box_append(ADW_WRAP_BOX(_bar), _programmes_control);

    _clear = _icon_button("edit-clear-all-symbolic", _(CLEAR_FILTERS_TOOLTIP));
    gtk_widget_add_css_class(_clear, "filter-clear");
    gtk_widget_set_valign(_clear, GTK_ALIGN_END);
    gtk_widget_set_visible(_clear, false);
    g_signal_connect(_clear, "clicked", G_CALLBACK(+[](GtkButton *, FilterBar *self) {
                         guarded(G_LOG_DOMAIN, "clear filters", self->_on_clear);
                     }),
                     this);
    adw_wrap_box_append(ADW_WRAP_BOX(_bar), _clear);
}

// The slot must keep its address for as long as the drop-down lives, since the signal data points
// to it; the bar's own members do.
void FilterBar::_build(Dropdown &slot, Control control, std::string_view title)
{
    slot.control = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(3));
    gtk_widget_add_css_class(slot.control, "filter-control");
    std::string shown_title = _(title);
    gtk_box_append(GTK_BOX(slot.control), _label(upper(shown_title), 0, {"filter-label"}));
    slot.model = gtk_string_list_new(nullptr);
    // The drop-down takes over the reference to the model, so slot.model is a borrowed pointer,
    // valid while the drop-down exists.
    slot.dropdown = GTK_DROP_DOWN(gtk_drop_down_new(G_LIST_MODEL(slot.model), nullptr));
    gtk_widget_add_css_class(GTK_WIDGET(slot.dropdown), "filter-dropdown");
    gtk_accessible_update_property(GTK_ACCESSIBLE(slot.dropdown), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   shown_title.c_str(), -1);
    gtk_box_append(GTK_BOX(slot.control), GTK_WIDGET(slot.dropdown));
    adw_wrap_box_append(ADW_WRAP_BOX(_bar), slot.control);
    // The control travels in the handler's data: one small heap cell per
    // drop-down, freed with the signal.
    struct Target {
        FilterBar *bar;
        Dropdown *slot;
        Control control;
    };
    g_signal_connect_data(
        slot.dropdown, "notify::selected",
        G_CALLBACK(+[](GtkDropDown *dropdown, GParamSpec *, Target *target) {
            // GTK also notifies when _select() or a splice moves the selection. Returning before
            // slot->selected is written keeps the row that _replace() stored as the goal of an
            // unfinished fill.
            if (target->bar->_quiet)
                return;
            // A pick made before all options are in is the one to keep.
            target->slot->selected = gtk_drop_down_get_selected(dropdown);
            guarded(G_LOG_DOMAIN, "filter change",
                    [&] { target->bar->_on_change(target->control); });
        }),
        new Target{this, &slot, control},
        [](gpointer data, GClosure *) { delete static_cast<Target *>(data); }, GConnectFlags(0));
}

FilterBar::~FilterBar()
{
    dispose();
}

// May be called repeatedly: the id is swapped for 0, so the destructor finds nothing left to
// remove.
void FilterBar::dispose()
{
    if (_fill_source)
        g_source_remove(std::exchange(_fill_source, 0));
}

void FilterBar::_select(Dropdown &slot, size_t row)
{
    if (gtk_drop_down_get_selected(slot.dropdown) == row)
        return;
    // The old value is restored rather than set to false, so a call made while _quiet is already
    // raised does not lower it too early.
    bool quiet = std::exchange(_quiet, true);
    gtk_drop_down_set_selected(slot.dropdown, guint(row));
    _quiet = quiet;
}

// Hands the slot's options up to `to` after those it shows, replacing the
// model's `removed` items from there.
void FilterBar::_show_options(Dropdown &slot, size_t to, guint removed)
{
    std::vector<const char *> texts;
    // One place more than the rows, for the null that ends the array.
    texts.reserve(to - slot.shown + 1);
    for (size_t i = slot.shown; i < to; ++i)
        texts.push_back(slot.labels[i].c_str());
    texts.push_back(nullptr);
    bool quiet = std::exchange(_quiet, true);
    // With 32 rows shown, `to` at 64 and nothing removed, this appends rows 32 to 63. For a new
    // list, shown is 0 and `removed` covers all the old rows. The splice itself can move the
    // selection, hence _quiet around it.
    gtk_string_list_splice(slot.model, guint(slot.shown), removed, texts.data());
    _quiet = quiet;
    slot.shown = to;
}

void FilterBar::_replace(Dropdown &slot, std::vector<std::string> labels, size_t selected)
{
    // Each option a drop-down takes costs a row of widgets in its popup
    // (about 0.2 ms each): a few hundred groups at once would stall the
    // window, so a long list comes in steps.
    if (labels != slot.labels) {
        slot.labels = std::move(labels);
        slot.shown = 0;
        _show_options(slot, std::min(slot.labels.size(), FILL_STEP),
                      g_list_model_get_n_items(G_LIST_MODEL(slot.model)));
    }
    // Stored even if that row is not in the model yet. With 100 labels and row 70 selected, the
    // first step shows 32, later ones reach 64, 96 and 100, and only then does _fill_step() select
    // row 70.
    slot.selected = selected;
    if (selected < slot.shown)
        _select(slot, selected);
    // One source serves all the drop-downs. If it is already running, it picks up this slot on a
    // later turn.
    if (slot.filling() && !_fill_source)
        _fill_source = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                auto *self = static_cast<FilterBar *>(data);
                bool more = false;
                guarded(G_LOG_DOMAIN, "filter options", [&] { more = self->_fill_step(); });
                // Returning G_SOURCE_REMOVE destroys the source, so its id must go as well:
                // dispose() would otherwise remove a dead id, and filling() would stay true.
                if (!more)
                    self->_fill_source = 0;
                return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this, nullptr);
}

bool FilterBar::_fill_step()
{
    // The budget is shared by the whole turn. If the groups still lack 10 rows and the years 50,
    // the groups take 10, the years get 22, and the rest waits for the next turn.
    size_t budget = FILL_STEP;
    for (Dropdown *slot : {&_type, &_group, &_year, &_rating, &_order}) {
        if (!slot->filling())
            continue;
        if (budget == 0)
            return true;
        size_t to = std::min(slot->labels.size(), slot->shown + budget);
        budget -= to - slot->shown;
        _show_options(*slot, to, 0);
        // Reads slot->selected only now, so a pick the user made during the fill replaces the row
        // that was passed to _replace().
        if (!slot->filling())
            _select(*slot, slot->selected);
    }
    return _type.filling() || _group.filling() || _year.filling() || _rating.filling() ||
           _order.filling();
}

void FilterBar::apply(const FilterControls &controls)
{
    // selection() looks rows up in this copy, so it has to change together with the lists below.
    _controls = controls;
    auto option_labels = [](const std::vector<FilterOption> &options) {
        std::vector<std::string> labels;
        for (const auto &option : options)
            labels.push_back(_(option.label));
        return labels;
    };
    // Row 0 stands for no restriction, so the first group or year sits at row 1; selection()
    // subtracts that one again.
    std::vector<std::string> groups{_(ALL_GROUPS)};
    groups.insert(groups.end(), controls.groups.begin(), controls.groups.end());
    std::vector<std::string> years{_(ALL_YEARS)};
    years.insert(years.end(), controls.years.begin(), controls.years.end());

    _replace(_type, option_labels(controls.type_options), controls.type_row());
    _replace(_group, std::move(groups), controls.group_row());
    _replace(_year, std::move(years), controls.year_row());
    _replace(_rating, labels_of(RATING_FILTERS), controls.rating_row());
    _replace(_order, option_labels(controls.order_options), controls.order_row());

    gtk_widget_set_visible(_type.control, controls.type_shown);
    gtk_widget_set_visible(_group.control, controls.group_shown);
    gtk_widget_set_visible(_year.control, controls.year_shown);
    gtk_widget_set_visible(_rating.control, controls.rating_shown);
}

FilterSelection FilterBar::selection() const
{
    // During a fill the drop-down may not have reached its intended row yet, so the stored one
    // answers.
    auto row = [](const Dropdown &slot) {
        return slot.filling() ? slot.selected : size_t(gtk_drop_down_get_selected(slot.dropdown));
    };
    FilterSelection selection;
    size_t type = row(_type);
    // When nothing is selected GTK reports a very large position. The bounds checks here and below
    // turn that, or an empty option list, into the default value of the field.
    if (type < _controls.type_options.size())
        selection.type = _controls.type_options[type].value;
    size_t group = row(_group);
    // Row 0 leaves the group unset; row 3 gives groups[2].
    if (group > 0 && group <= _controls.groups.size())
        selection.group = _controls.groups[group - 1];
    size_t year = row(_year);
    if (year > 0 && year <= _controls.years.size())
        selection.year = _controls.years[year - 1];
    // Ratings come from the fixed table rather than from _controls, matching the labels apply()
    // shows for them.
    size_t rating = row(_rating);
    if (rating < RATING_FILTERS.size())
        selection.min_rating = RATING_FILTERS[rating].minimum;
    size_t order = row(_order);
    if (order < _controls.order_options.size())
        selection.order = _controls.order_options[order].value;
    return selection;
}

void FilterBar::set_programme_search_shown(bool shown)
{
    gtk_widget_set_visible(_programmes_control, shown);
}

// A hidden switch counts as off, yet keeps its state: if it was on when hidden, it is on again
// once shown.
bool FilterBar::programme_search() const
{
    return gtk_widget_get_visible(_programmes_control) && gtk_toggle_button_get_active(_programmes);
}

// Changes marks and the clear button's visibility, never a selection. The order drop-down gets no
// mark.
void FilterBar::apply_indicators(const FilterIndicators &indicators)
{
    set_marked(_type.control, indicators.type);
    set_marked(_group.control, indicators.group);
    set_marked(_year.control, indicators.year);
    set_marked(_rating.control, indicators.rating);
    gtk_widget_set_visible(_clear, indicators.clear_shown);
    set_marked(_clear, indicators.clear_marked);
}

} // namespace orvalis
