/*
 * Builds the catalogue page, with its sidebar, header, filters and body stack, and decides which
 * entries the grid shows. A change of library goes through `refresh_library`, which gets filter
 * keys for the catalogue, counts what is available and brings the controls in line; navigation,
 * filters and search then meet in `refresh_cards`, which filters the entries and picks either the
 * grid or an explanation of why it is empty. Keys of large catalogues are made on a worker thread,
 * and a generation number decides on the main thread whether a delivery still counts. `_syncing`
 * marks changes the page makes to its own controls, so their signals aren't taken for the user's.
 * Saves, search and memory release wait on timers that `dispose` ends.
 */
#include "app/catalog/catalog_page.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "app/catalog/catalog_grid.h"
#include "app/catalog/filter_bar.h"
#include "app/downloads/downloads_controller.h"
#include "app/guide/guide_controller.h"
#include "app/shell/application.h"
#include "app/shell/data_files.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/window_action.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/free_memory.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "base/platform.h"
#include "base/thread_priority.h"
#include "base/timing.h"
#include "base/unicode_text.h"
#include "catalog/channel.h"
#include "state/card_texts.h"
#include "state/library.h"

namespace orvalis {

namespace {

// One sidebar entry. `text` labels the button and `title` heads the page; they differ for the
// favourites. Both hold the untranslated strings and go through `_()` where they are used.
struct ViewRow {
    const char *key;
    const char *text;
    const char *icon;
    const char *title;
};

// The order here is the order of the buttons. The first row leads the toggle group and starts
// active, and a view reset goes to "kind:live", so the two agree as long as that row stays first.
constexpr ViewRow VIEWS[] = {
    {"kind:live", "En vivo", "video-display-symbolic", "En vivo"},
    {"kind:movie", "Películas", "folder-videos-symbolic", "Películas"},
    {"kind:series", "Series", "view-list-symbolic", "Series"},
    {"favorites", "Favoritos", "starred-symbolic", "Tus favoritos"},
    {"recent", "Historial", "document-open-recent-symbolic", "Historial"},
    {"downloads", "Biblioteca local", "folder-videos-symbolic", "Biblioteca local"},
};
constexpr const char *VIEW_DOWNLOADS = "downloads";
constexpr int BRAND_SIZE = 82;
constexpr int ADULT_TOAST_SECONDS = 5;

// Returns null for an unknown key, in which case `_set_page_title` leaves the title as it is.
const ViewRow *view_row(std::string_view key)
{
    for (const ViewRow &row : VIEWS)
        if (key == row.key)
            return &row;
    return nullptr;
}

// Gives the index into `_kind_count` and `_kind_groups`. `_count_available` fills them by the
// numeric value of the same enum, so the two must use the same numbering.
size_t kind_slot(std::string_view kind)
{
    return size_t(content_kind(kind));
}

std::string platform_caption()
{
#if defined(ORVALIS_WINDOWS)
    return _("El cliente IPTV para Windows");
#elif defined(ORVALIS_MACOS)
    return _("El cliente IPTV para macOS");
#else
    return _("El cliente IPTV para Linux");
#endif
}

} // namespace

CatalogPage::CatalogPage(WindowImpl &window) : _window(window)
{
    // The view has its own copy of the switch because the filters read it from there. `_set_adult`
    // writes both, which keeps the copy equal to the library's.
    _view.show_adult = window.library().show_adult;
    _paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_widget_add_css_class(_paned, "app-root");
    gtk_widget_add_css_class(_paned, "sidebar-split");
    gtk_paned_set_wide_handle(GTK_PANED(_paned), true);
    gtk_paned_set_start_child(GTK_PANED(_paned), _build_sidebar());
    gtk_paned_set_resize_start_child(GTK_PANED(_paned), false);
    gtk_paned_set_shrink_start_child(GTK_PANED(_paned), false);
    gtk_paned_set_end_child(GTK_PANED(_paned), _build_main());
    gtk_paned_set_resize_end_child(GTK_PANED(_paned), true);
    gtk_paned_set_shrink_end_child(GTK_PANED(_paned), false);
    // Placed before the handler is connected, so restoring the saved width isn't taken for a drag
    // and saved again. The library stores the width unscaled and `px` applies the zoom.
    gtk_paned_set_position(GTK_PANED(_paned), px(window.library().sidebar_width));
    g_signal_connect(
        _paned, "notify::position", G_CALLBACK(+[](GObject *, GParamSpec *, CatalogPage *self) {
            guarded(G_LOG_DOMAIN, "sidebar width", [self] { self->_on_sidebar_position(); });
        }),
        this);
    g_signal_connect(_paned, "map", G_CALLBACK(+[](GtkWidget *, CatalogPage *self) {
                         // A negative time means the page was never mapped. The first map sets the
                         // start of the startup measurement, and later maps leave it alone.
                         if (self->_mapped_at < 0) {
                             self->_mapped_at = timing_now_ns();
                             self->_trace_after_paint("first frame", self->_mapped_at);
                         }
                     }),
                     this);
}

CatalogPage::~CatalogPage() = default;

// Sidebar

GtkWidget *CatalogPage::_build_brand()
{
    GtkWidget *brand = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(13));
    gtk_widget_add_css_class(brand, "brand");
    std::filesystem::path mark = data_file("brand.svg");
    // Falls back from the brand file to the application icon on disk, and below that to the icon
    // theme, so the sidebar has a picture in each case.
    if (mark.empty())
        mark = data_file(std::string("icons/hicolor/scalable/apps/") + APP_ID + ".svg");
    GtkWidget *icon;
    if (!mark.empty()) {
        icon = gtk_picture_new_for_filename(mark.c_str());
        gtk_picture_set_can_shrink(GTK_PICTURE(icon), true);
        gtk_picture_set_content_fit(GTK_PICTURE(icon), GTK_CONTENT_FIT_CONTAIN);
    } else {
        icon = gtk_image_new_from_icon_name(APP_ID);
        gtk_image_set_pixel_size(GTK_IMAGE(icon), px(BRAND_SIZE));
    }
    gtk_widget_set_size_request(icon, px(BRAND_SIZE), px(BRAND_SIZE));
    gtk_widget_set_halign(icon, GTK_ALIGN_START);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_widget_add_css_class(icon, "brand-icon");
    gtk_accessible_update_property(GTK_ACCESSIBLE(icon), GTK_ACCESSIBLE_PROPERTY_LABEL, "Orvalis",
                                   -1);
    gtk_box_append(GTK_BOX(brand), icon);

    GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(texts, true);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(texts), _label("Orvalis", 0, {"brand-title"}));
    std::string caption_text = platform_caption();
    GtkWidget *caption = _label(caption_text, 0, {"brand-caption"});
    gtk_label_set_ellipsize(GTK_LABEL(caption), PANGO_ELLIPSIZE_END);
    // The caption is cut with an ellipsis in a narrow sidebar; the tooltip still gives the whole
    // text.
    gtk_widget_set_tooltip_text(caption, caption_text.c_str());
    gtk_box_append(GTK_BOX(texts), caption);

    _source_block = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(1));
    gtk_widget_add_css_class(_source_block, "sidebar-provider");
    GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(6));
    gtk_box_append(GTK_BOX(row), _label("●", 0, {"provider-dot"}));
    _source_name = _label("Mi televisión", 0, {"sidebar-provider-name"});
    gtk_widget_set_hexpand(_source_name, true);
    gtk_label_set_ellipsize(GTK_LABEL(_source_name), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(row), _source_name);
    gtk_box_append(GTK_BOX(_source_block), row);
    _source_summary = _label(_("Servicio conectado"), 0, {"sidebar-provider-summary"});
    gtk_label_set_ellipsize(GTK_LABEL(_source_summary), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(_source_block), _source_summary);
    _guide_activity = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(6));
    gtk_widget_add_css_class(_guide_activity, "sidebar-guide-activity");
    _guide_spinner = gtk_spinner_new();
    gtk_box_append(GTK_BOX(_guide_activity), _guide_spinner);
    GtkWidget *activity_text = _label(_("Actualizando la guía de programación…"), 0);
    gtk_label_set_ellipsize(GTK_LABEL(activity_text), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(_guide_activity), activity_text);
    // Shown just while the guide is updating, through `set_guide_activity`.
    gtk_widget_set_visible(_guide_activity, false);
    gtk_box_append(GTK_BOX(_source_block), _guide_activity);
    gtk_box_append(GTK_BOX(texts), _source_block);
    gtk_box_append(GTK_BOX(brand), texts);
    return brand;
}

GtkWidget *CatalogPage::_build_sidebar()
{
    GtkWidget *sidebar = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(4));
    gtk_widget_add_css_class(sidebar, "sidebar");
    gtk_box_append(GTK_BOX(sidebar), _build_brand());
    gtk_box_append(GTK_BOX(sidebar), _label(_("BIBLIOTECA"), 0, {"section-caption"}));

    GtkWidget *navigation = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(3));
    GtkToggleButton *leader = nullptr;
    // Builds one toggle button per view and joins them into a single group, so pressing one
    // releases the one that was active.
    for (const ViewRow &view : VIEWS) {
        Navigation nav;
        nav.button = GTK_TOGGLE_BUTTON(gtk_toggle_button_new());
        gtk_button_set_has_frame(GTK_BUTTON(nav.button), false);
        gtk_widget_add_css_class(GTK_WIDGET(nav.button), "nav-item");
        GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(11));
        gtk_box_append(GTK_BOX(row), gtk_image_new_from_icon_name(view.icon));
        std::string text = _(view.text);
        nav.title = _label(text, 0);
        gtk_widget_set_hexpand(nav.title, true);
        gtk_label_set_ellipsize(GTK_LABEL(nav.title), PANGO_ELLIPSIZE_END);
        gtk_widget_set_tooltip_text(nav.title, text.c_str());
        gtk_box_append(GTK_BOX(row), nav.title);
        nav.badge = _label({}, 0.5, {"nav-badge"});
        gtk_widget_set_valign(nav.badge, GTK_ALIGN_CENTER);
        gtk_widget_set_visible(nav.badge, false);
        gtk_box_append(GTK_BOX(row), nav.badge);
        gtk_button_set_child(GTK_BUTTON(nav.button), row);
        gtk_accessible_update_property(GTK_ACCESSIBLE(nav.button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       text.c_str(), -1);
        if (leader)
            gtk_toggle_button_set_group(nav.button, leader);
        else {
            leader = nav.button;
            // Activated before "toggled" is connected below. The handler would otherwise run
            // `_on_navigation` while the filter bar and the grid don't exist yet.
            gtk_toggle_button_set_active(nav.button, true);
        }
        struct Target {
            CatalogPage *page;
            std::string key;
        };
        g_signal_connect_data(
            nav.button, "toggled", G_CALLBACK(+[](GtkToggleButton *button, Target *target) {
                // A switch emits "toggled" twice, once for the button released and once for the
                // one pressed. Just the pressed one navigates.
                if (!gtk_toggle_button_get_active(button))
                    return;
                guarded(G_LOG_DOMAIN, "navigation",
                        [&] { target->page->_on_navigation(target->key); });
            }),
            new Target{this, view.key},
            [](gpointer data, GClosure *) { delete static_cast<Target *>(data); },
            GConnectFlags(0));
        gtk_box_append(GTK_BOX(navigation), GTK_WIDGET(nav.button));
        // Stored under the view's key, so badges, visibility and later activation can find the
        // button and its badge label.
        _navigation[view.key] = nav;
    }
    // The local library appears with the downloads page; until then its
    // button would lead nowhere.
    gtk_widget_set_visible(GTK_WIDGET(_navigation[VIEW_DOWNLOADS].button), false);
    gtk_box_append(GTK_BOX(sidebar), navigation);

    GtkWidget *spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(spacer, true);
    gtk_box_append(GTK_BOX(sidebar), spacer);

    GtkWidget *add = gtk_button_new();
    gtk_widget_add_css_class(add, "import-button");
    GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(8));
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(row), gtk_image_new_from_icon_name("list-add-symbolic"));
    gtk_box_append(GTK_BOX(row), _label(_("Añadir servicio"), 0.5));
    gtk_button_set_child(GTK_BUTTON(add), row);
    gtk_accessible_update_property(GTK_ACCESSIBLE(add), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Añadir servicio").c_str(), -1);
    // The button names a window action instead of having a handler, so GTK also makes it
    // insensitive while that action is missing or disabled.
    gtk_actionable_set_action_name(GTK_ACTIONABLE(add), "win.add-source");
    gtk_box_append(GTK_BOX(sidebar), add);
    return sidebar;
}

// Main area

GtkWidget *CatalogPage::_build_main()
{
    GtkWidget *main = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(main, "main-surface");
    gtk_widget_set_hexpand(main, true);

    GtkWidget *header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(24));
    gtk_widget_add_css_class(header, "content-header");
    GtkWidget *titles = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(3));
    gtk_widget_set_hexpand(titles, true);
    gtk_box_append(GTK_BOX(titles), _label(_("TU ESPACIO"), 0, {"page-eyebrow"}));
    _page_title = _label(_("Ahora en TV"), 0, {"page-title"});
    gtk_box_append(GTK_BOX(titles), _page_title);
    _page_subtitle = _label(_("Importa una lista para comenzar"), 0, {"page-subtitle"});
    gtk_box_append(GTK_BOX(titles), _page_subtitle);
    gtk_box_append(GTK_BOX(header), titles);

    _refresh_button =
        _icon_button("view-refresh-symbolic", format(_("Actualizar biblioteca ({shortcut})"),
                                                     "shortcut", _shortcut("R", false)));
    gtk_widget_set_valign(_refresh_button, GTK_ALIGN_CENTER);
    gtk_actionable_set_action_name(GTK_ACTIONABLE(_refresh_button), "win.refresh");
    // Stays hidden until `_update_page_copy` finds a provider of kind "xtream".
    gtk_widget_set_visible(_refresh_button, false);
    gtk_box_append(GTK_BOX(header), _refresh_button);

    _search = GTK_SEARCH_ENTRY(gtk_search_entry_new());
    gtk_search_entry_set_placeholder_text(_search, _("Buscar canales").c_str());
    gtk_widget_set_valign(GTK_WIDGET(_search), GTK_ALIGN_CENTER);
    // The page's own debounce decides when to refresh.
    gtk_search_entry_set_search_delay(_search, 0);
    gtk_accessible_update_property(GTK_ACCESSIBLE(_search), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Buscar").c_str(), -1);
    g_signal_connect(_search, "search-changed",
                     G_CALLBACK(+[](GtkSearchEntry *, CatalogPage *self) {
                         guarded(G_LOG_DOMAIN, "search", [self] { self->_on_search_changed(); });
                     }),
                     this);
    gtk_box_append(GTK_BOX(header), GTK_WIDGET(_search));
    gtk_box_append(GTK_BOX(main), header);

    // The bar reports through two callbacks. It can already call the first one while `make_unique`
    // is still running and `_filter_bar` is null, which `_on_filter_change` tests for.
    _filter_bar = std::make_unique<FilterBar>(
        [this](FilterBar::Control control) { _on_filter_change(int(control)); },
        [this] { _clear_filters(); });
    gtk_box_append(GTK_BOX(main), _filter_bar->widget());

    _body = GTK_STACK(gtk_stack_new());
    gtk_stack_set_transition_type(_body, GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    // Through cairo each frame of the fade redraws the whole body on the
    // processor (about 50 ms here), and the grid appears later for it.
    g_signal_connect(_body, "realize", G_CALLBACK(+[](GtkWidget *body, gpointer) {
                         if (_draws_with_cairo(body))
                             gtk_stack_set_transition_type(GTK_STACK(body),
                                                           GTK_STACK_TRANSITION_TYPE_NONE);
                     }),
                     nullptr);
    gtk_widget_set_vexpand(GTK_WIDGET(_body), true);
    _grid = std::make_unique<CatalogGrid>(*this, _window.image_loader());
    gtk_stack_add_named(_body, _grid->widget(), "catalog");
    gtk_stack_add_named(_body, _build_empty_page(), "empty");
    // The body starts on the empty page, and the first `refresh_cards` that finds entries turns it
    // to the grid.
    gtk_stack_set_visible_child_name(_body, "empty");
    gtk_box_append(GTK_BOX(main), GTK_WIDGET(_body));
    return main;
}

GtkWidget *CatalogPage::_build_empty_page()
{
    _empty = ADW_STATUS_PAGE(adw_status_page_new());
    gtk_widget_add_css_class(GTK_WIDGET(_empty), "empty-page");
    adw_status_page_set_icon_name(_empty, "video-display-symbolic");
    adw_status_page_set_title(_empty, _("Tu televisión empieza aquí").c_str());
    adw_status_page_set_description(
        _empty,
        _("Conecta tu proveedor con servidor, usuario y contraseña, o importa una lista M3U.")
            .c_str());
    GtkWidget *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(10));
    _empty_actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
    gtk_widget_set_halign(_empty_actions, GTK_ALIGN_CENTER);
    // Label, window action and whether the button is the highlighted one. These offer ways to add
    // a first list and are shown when `_show_empty` is asked for actions.
    const std::tuple<std::string, const char *, bool> buttons[] = {
        {_("Conectar proveedor"), "win.provider", true},
        {_("Abrir M3U"), "win.open", false},
        {_("Usar una URL"), "win.url", false},
    };
    for (const auto &[label, action, suggested] : buttons) {
        GtkWidget *button = gtk_button_new_with_label(label.c_str());
        gtk_actionable_set_action_name(GTK_ACTIONABLE(button), action);
        if (suggested)
            gtk_widget_add_css_class(button, "suggested-action");
        gtk_box_append(GTK_BOX(_empty_actions), button);
    }
    gtk_box_append(GTK_BOX(column), _empty_actions);
    // Its label is empty and the button hidden until `_show_empty` gets a text that says what will
    // be cleared.
    _clear_narrowing_button = gtk_button_new_with_label("");
    gtk_widget_add_css_class(_clear_narrowing_button, "suggested-action");
    gtk_widget_add_css_class(_clear_narrowing_button, "pill");
    gtk_widget_set_halign(_clear_narrowing_button, GTK_ALIGN_CENTER);
    gtk_widget_set_visible(_clear_narrowing_button, false);
    g_signal_connect(
        _clear_narrowing_button, "clicked", G_CALLBACK(+[](GtkButton *, CatalogPage *self) {
            guarded(G_LOG_DOMAIN, "clear narrowing", [self] { self->_clear_narrowing(); });
        }),
        this);
    gtk_box_append(GTK_BOX(column), _clear_narrowing_button);
    adw_status_page_set_child(_empty, column);
    return GTK_WIDGET(_empty);
}

// Gives null for a key that has no button.
GtkToggleButton *CatalogPage::navigation_button(const std::string &view_key) const
{
    auto found = _navigation.find(view_key);
    return found == _navigation.end() ? nullptr : found->second.button;
}

// Adds the stateful "adult" action to the window. With a handler on "activate", the action doesn't
// flip its state by itself: switching off happens at once, switching on goes through a question,
// and `_set_adult` sets the state when the change is real.
void CatalogPage::install_actions()
{
    auto adult = adopt(g_simple_action_new_stateful(
        "adult", nullptr, g_variant_new_boolean(_window.library().show_adult)));
    g_signal_connect(adult.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction *, GVariant *, CatalogPage *self) {
                         guarded(G_LOG_DOMAIN, "adult switch", [self] {
                             if (self->_view.show_adult)
                                 self->_set_adult(false);
                             else
                                 self->_ask_adult();
                         });
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(_window.gobj()), G_ACTION(adult.get()));
}

// Views and copy

void CatalogPage::_on_navigation(const std::string &key)
{
    if (_disposed)
        return;
    int64_t start = timing_now_ns();
    // Remembers the group chosen in the view being left, so this has to come before `view_key`
    // changes. While syncing, the bar's selection isn't the user's choice, and the downloads view
    // has no filters to remember.
    if (!_syncing && _view.view_key != VIEW_DOWNLOADS)
        _group_choices[_view.view_key] =
            _filter_bar->selection().group.value_or(std::string(ALL_GROUPS));
    _view.view_key = key;
    // The local library draws its own content, so the filters and the search are hidden and the
    // method returns before the grid is touched.
    if (key == VIEW_DOWNLOADS) {
        gtk_label_set_text(GTK_LABEL(_page_title), _("Biblioteca local").c_str());
        gtk_widget_set_visible(_filter_bar->widget(), false);
        gtk_widget_set_visible(GTK_WIDGET(_search), false);
        if (_downloads_page) {
            _window.downloads().enter_page();
            gtk_label_set_text(GTK_LABEL(_page_subtitle), _window.downloads().subtitle().c_str());
            gtk_stack_set_visible_child_name(_body, "downloads");
        }
        return;
    }
    gtk_widget_set_visible(_filter_bar->widget(), true);
    gtk_widget_set_visible(GTK_WIDGET(_search), true);
    // "kind:movie" sets the current kind to "movie". Favourites and history have no such prefix
    // and leave the previous kind in place, which still supplies the noun for the search hint.
    if (key.starts_with(KIND_VIEW_PREFIX))
        _view.current_kind = key.substr(KIND_VIEW_PREFIX.size());
    _set_page_title();
    _update_page_copy();
    // Brings back the group last used in this view, or all groups for a view that has no choice
    // yet.
    auto choice = _group_choices.find(key);
    _sync_filter_controls(choice != _group_choices.end() ? choice->second
                                                         : std::string(ALL_GROUPS));
    refresh_cards(true);
    _trace_after_paint("view switch", start);
}

void CatalogPage::_set_page_title()
{
    if (const ViewRow *row = view_row(_view.view_key))
        gtk_label_set_text(GTK_LABEL(_page_title), _(row->title).c_str());
}

// Writes the subtitle, the provider block and the search hint from the counts `_count_available`
// left, so those must be up to date before this runs.
void CatalogPage::_update_page_copy()
{
    const Library &library = _window.library();
    if (_view.view_key == VIEW_DOWNLOADS)
        return; // the downloads area writes its own subtitle
    std::string noun = content_plural(_view.current_kind);
    size_t slot = kind_slot(_view.current_kind);
    // The provider summary uses the count of the current kind, also while favourites or history
    // are shown.
    size_t count = _kind_count[slot];
    std::string subtitle;
    if (library.channels().empty())
        subtitle = _("Importa una lista para comenzar");
    else if (_view.view_key == VIEW_FAVORITES)
        subtitle = format(_n("{count} elemento guardado", "{count} elementos guardados",
                             long(_available_favorites)),
                          "count", thousands(double(_available_favorites)));
    else if (_view.view_key == VIEW_RECENT)
        subtitle = format(
            _n("{count} título reciente", "{count} títulos recientes", long(_available_recent)),
            "count", thousands(double(_available_recent)));
    else
        subtitle = thousands(double(count)) + " " + noun + " · " +
                   format(_n("{count} grupo", "{count} grupos", long(_kind_groups[slot])), "count",
                          thousands(double(_kind_groups[slot])));
    gtk_label_set_text(GTK_LABEL(_page_subtitle), subtitle.c_str());

    gtk_widget_set_visible(_source_block, !library.channels().empty());
    std::string name = term(library.playlist_name);
    gtk_label_set_text(GTK_LABEL(_source_name), name.c_str());
    gtk_widget_set_tooltip_text(_source_name, name.c_str());
    gtk_label_set_text(GTK_LABEL(_source_summary), (thousands(double(count)) + " " + noun).c_str());
    auto provider = library.provider();
    // The presence of "kind" is tested before `at`, which throws for a missing key.
    bool xtream = provider && provider->contains("kind") && provider->at("kind") == "xtream";
    gtk_widget_set_visible(_refresh_button, xtream);
    _sync_programme_search();
    gtk_search_entry_set_placeholder_text(_search,
                                          format(_("Buscar {items}"), "items", noun).c_str());
}

// Counts entries, groups, favourites and recent titles that the adult setting lets through.
// Without keys the totals become zero and the favourite and recent counts stay as they were.
void CatalogPage::_count_available()
{
    _kind_count.fill(0);
    _kind_groups.fill(0);
    _available = 0;
    if (!_keys)
        return;
    const CatalogueFilterKeys &keys = *_keys;
    const Catalog &catalog = keys.catalog();
    // One row per group with one flag per content kind, so a group counts once for each kind it
    // contains. A group with three films and two live channels adds 1 to the groups of both kinds,
    // 3 to the films and 2 to the channels.
    std::vector<std::array<bool, 5>> seen(catalog.group_count());
    for (Catalog::Index i = 0; i < keys.size(); ++i) {
        // Skipped before the group is marked, so a group made up of hidden entries isn't counted
        // either.
        if (!_view.show_adult && keys.is_adult(i))
            continue;
        size_t slot = size_t(keys.kind(i));
        ++_available;
        ++_kind_count[slot];
        bool &group_seen = seen[keys.group(i)][slot];
        if (!group_seen) {
            group_seen = true;
            ++_kind_groups[slot];
        }
    }
    // Taken again here because the marks hold indices, which mean something only for the library's
    // present catalogue.
    _marks = CatalogueMarks::of(_window.library());
    _available_favorites = 0;
    for (Catalog::Index i : _marks.favorites)
        if (_view.show_adult || !keys.is_adult(i))
            ++_available_favorites;
    _available_recent = 0;
    for (const auto &[i, when] : _marks.played) {
        // History covers films and series; a live channel that was played isn't counted as a
        // recent title.
        ContentKind kind = keys.kind(i);
        if ((kind == ContentKind::MOVIE || kind == ContentKind::SERIES) &&
            (_view.show_adult || !keys.is_adult(i)))
            ++_available_recent;
    }
    // The subtitle promises no more titles than the cap allows, whatever the length of the play
    // history.
    _available_recent = std::min(_available_recent, MAX_RECENT);
}

// True when the keys belong to the library's present catalogue and no refresh is waiting for a
// worker to deliver.
bool CatalogPage::ready() const
{
    return _keys && _keys->is_for(_window.library().catalog()) && !_refresh_waiting;
}

// Starts making the keys of a catalogue that the library hasn't taken yet, so the later
// `refresh_library` can use them at once. A null pointer means the announced catalogue isn't
// coming.
void CatalogPage::prepare_keys(std::shared_ptr<const Catalog> upcoming)
{
    if (_disposed)
        return;
    if (!upcoming) {
        _prepared_keys.reset();
        // A worker still making them delivers nothing.
        if (_keys_requested.lock() != _window.library().catalog()) {
            // Raising the generation makes the worker's delivery fail its test on the main thread.
            // A worker busy with the library's present catalogue is left alone, since its keys are
            // still wanted.
            ++_keys_generation;
            _keys_requested.reset();
        }
        return;
    }
    // Small catalogues aren't worth a thread and get their keys during the refresh itself. A page
    // still waiting for the present catalogue's keys isn't given a second job, because the new
    // request would make that delivery stale.
    if (upcoming->size() >= KEYS_ON_WORKER && ready())
        _request_keys(std::move(upcoming));
}

void CatalogPage::_request_keys(std::shared_ptr<const Catalog> catalog)
{
    // A worker already computing this catalogue's keys will deliver them.
    if (_keys_requested.lock() == catalog)
        return;
    // Held weakly, so remembering the request doesn't keep a replaced catalogue in memory.
    _keys_requested = catalog;
    // The newest request owns the highest number, and a worker started earlier finds on delivery
    // that its own no longer matches.
    uint64_t generation = ++_keys_generation;
    if (catalog->size() < KEYS_ON_WORKER) {
        // Set directly, so `refresh_library` finds the keys as soon as this returns and goes on in
        // the same call.
        _keys = std::make_shared<const CatalogueFilterKeys>(catalog);
        return;
    }
    // The sorted orders of a large catalogue take a few hundred
    // milliseconds: the window stays responsive meanwhile.
    std::thread([token = _window.token(), window = &_window, catalog, generation] {
        lower_thread_priority();
        bool made = guarded(G_LOG_DOMAIN, "filter keys", [&] {
            TimingScope timing("filter keys");
            auto keys = std::make_shared<const CatalogueFilterKeys>(catalog);
            // The sort's folded names, as long as the catalogue's names,
            // would otherwise stay in this thread's arena while the first
            // cards are made, on top of everything else the start holds.
            return_free_memory();
            // At idle priority: measured, a delivery ahead of redraws made
            // the grid no sooner usable and the stalls longer.
            post_to_main(token, [window, keys, generation] {
                // Runs on the main thread, the one place where the page's members are touched; the
                // worker itself just builds the keys.
                CatalogPage &page = window->catalog();
                // Drops keys that a newer request, a cancelled preparation or dispose has
                // overtaken. All three raise the generation.
                if (page._disposed || generation != page._keys_generation)
                    return;
                // Made ahead: the page shows the previous catalogue until
                // the library takes this one.
                if (!keys->is_for(window->library().catalog())) {
                    page._prepared_keys = keys;
                    return;
                }
                page._keys = keys;
                // Uses the reset that the waiting refresh asked for, and a full reset if none was
                // recorded. The wait is ended before `refresh_library` is called, because `ready`
                // is false as long as one is recorded.
                bool reset = page._refresh_waiting.value_or(true);
                page._refresh_waiting.reset();
                page.refresh_library(reset);
            });
        });
        // A later refresh may ask again.
        if (!made)
            post_to_main(token, [window, generation] {
                // Forgets the failed request; otherwise `_request_keys` would take it for a worker
                // still busy and return without starting another. If a newer request has been made
                // since, its record is left alone.
                CatalogPage &page = window->catalog();
                if (!page._disposed && generation == page._keys_generation)
                    page._keys_requested.reset();
            });
    }).detach();
}

// Brings the whole page in line with the library's catalogue. With `reset_view` it also returns to
// live channels, default filters and the saved groups; without it, the view and the bar's
// selection stay. When the keys aren't there yet it shows an empty grid and finishes later, on the
// worker's delivery.
void CatalogPage::refresh_library(bool reset_view)
{
    if (_disposed)
        return;
    _window.guide().catalog_changed();
    std::shared_ptr<const Catalog> catalog = _window.library().catalog();
    // Keys made ahead for exactly this catalogue are moved in, and `ready` below then succeeds
    // without a worker, provided no refresh was waiting.
    if (_prepared_keys && _prepared_keys->is_for(catalog))
        _keys = std::exchange(_prepared_keys, nullptr);
    if (!ready()) {
        // A reset asked for once survives later calls: a refresh with true followed by one with
        // false, both before the keys arrive, still ends in a reset.
        _refresh_waiting = reset_view || _refresh_waiting.value_or(false);
        _request_keys(catalog);
        if (!_keys || !_keys->is_for(catalog)) {
            // The grid's entries index the previous catalogue; until the keys
            // of this one come, it shows none rather than the wrong ones.
            _grid->show(catalog, {});
            return;
        }
        // The keys were made on the spot, so the wait just recorded is ended here, and its reset
        // counts together with this call's.
        reset_view = *std::exchange(_refresh_waiting, std::nullopt);
    }
    _count_available();
    if (reset_view) {
        // The library saves "all groups" as an empty string, while the page uses ALL_GROUPS. The
        // loop translates on the way in, and `_sync_filter_controls` translates back when it
        // remembers a group.
        _group_choices = _window.library().group_filters;
        for (auto &[view, group] : _group_choices)
            if (group.empty())
                group = std::string(ALL_GROUPS);
        // Activating the button can run `_on_navigation`, and applying the controls can make the
        // bar report changes. The flag keeps both from recording a group choice that nobody made.
        _syncing = true;
        _view.current_kind = "live";
        _view.view_key = "kind:live";
        GtkToggleButton *first = _navigation["kind:live"].button;
        bool was_active = gtk_toggle_button_get_active(first);
        _filter_bar->apply(FilterControls{});
        gtk_toggle_button_set_active(first, true);
        _syncing = false;
        if (!was_active) {
            // Its handler ran with the syncing flag set; show the view now.
            gtk_widget_set_visible(_filter_bar->widget(), true);
            gtk_widget_set_visible(GTK_WIDGET(_search), true);
        }
    }
    _set_page_title();
    _update_page_copy();
    // Left empty without a reset, which tells `_sync_filter_controls` to start from what the bar
    // has selected now.
    std::optional<std::string> preferred;
    if (reset_view) {
        auto choice = _group_choices.find(_view.view_key);
        preferred = choice != _group_choices.end() ? choice->second : std::string(ALL_GROUPS);
    }
    // The local library has no filters to bring in line, and `refresh_cards` returns at once for
    // it as well.
    if (_view.view_key != VIEW_DOWNLOADS)
        _sync_filter_controls(preferred);
    refresh_cards(true);
}

// Filters and search

std::string CatalogPage::_search_text() const
{
    // The text without surrounding blanks, so typing a space alone counts as no search.
    return std::string(strip_text(gtk_editable_get_text(GTK_EDITABLE(_search))));
}

// True when no debounce is running and the grid was last filled for the text now in the entry.
bool CatalogPage::search_settled() const
{
    return _search_source == 0 && _shown_query == _search_text();
}

// Works out what the filter rows offer for this view and selection, applies that to the bar and
// remembers the resulting group. An empty `preferred_group` keeps the bar's group, and ALL_GROUPS
// removes the group filter.
void CatalogPage::_sync_filter_controls(std::optional<std::string> preferred_group)
{
    TimingScope timing("filter controls");
    if (!_keys)
        return;
    FilterSelection wanted = _filter_bar->selection();
    if (preferred_group)
        wanted.group = *preferred_group == ALL_GROUPS
                           ? std::nullopt
                           : std::optional<std::string>(*preferred_group);
    // Applying the controls changes the bar's rows, and its callback would otherwise come back
    // into `_on_filter_change` and refresh the grid halfway through.
    _syncing = true;
    // The `orvalis::` prefix is needed because the member of the same name hides the free
    // function.
    _controls = orvalis::_sync_filter_controls(*_keys, _marks, _view, wanted);
    _filter_bar->apply(_controls);
    _syncing = false;
    // Read back from the computed controls and not from `wanted`, so what is remembered is the
    // group the bar was really given.
    std::string group = _controls.selection.group.value_or(std::string(ALL_GROUPS));
    _group_choices[_view.view_key] = group;
    // The order of the tests counts: the library is given the group even while a save is pending,
    // and the timer is looked at last. A pending save isn't restarted, so it writes every group
    // remembered before it fires.
    if (_controls.group_shown &&
        _window.library().remember_group_filter(_view.view_key,
                                                group == ALL_GROUPS ? std::string() : group) &&
        !_group_save_source) {
        _group_save_source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, GROUP_FILTER_SAVE_MS,
            [](gpointer data) -> gboolean {
                auto *self = static_cast<CatalogPage *>(data);
                self->_group_save_source = 0;
                guarded(G_LOG_DOMAIN, "group save",
                        [self] { self->_window.library().save_state(); });
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    _sync_filter_indicators();
}

void CatalogPage::_sync_filter_indicators()
{
    // `_controls` has the selection of the last full sync, so the present one is taken from the
    // bar before the marks are worked out.
    FilterControls current = _controls;
    current.selection = _filter_bar->selection();
    FilterIndicators marks = orvalis::_sync_filter_indicators(current, _search_text());
    _filter_bar->apply_indicators(marks);
    if (marks.search)
        gtk_widget_add_css_class(GTK_WIDGET(_search), ACTIVE_FILTER_CLASS.data());
    else
        gtk_widget_remove_css_class(GTK_WIDGET(_search), ACTIVE_FILTER_CLASS.data());
}

void CatalogPage::_on_filter_change(int control)
{
    // The bar sets its first rows while it is being built.
    if (_syncing || _disposed || !_filter_bar)
        return;
    int64_t start = timing_now_ns();
    auto which = FilterBar::Control(control);
    // A new type or group runs the full sync, which works out the rows again. The other controls
    // just need their marks updated.
    if (which == FilterBar::Control::TYPE || which == FilterBar::Control::GROUP)
        _sync_filter_controls();
    else
        _sync_filter_indicators();
    refresh_cards(true);
    _trace_after_paint(which == FilterBar::Control::ORDER ? "sort change" : "filter change", start);
}

void CatalogPage::_on_search_changed()
{
    if (_disposed)
        return;
    // The mark on the entry follows the typing at once, while the grid waits for the debounce.
    if (!_search_text().empty())
        gtk_widget_add_css_class(GTK_WIDGET(_search), ACTIVE_FILTER_CLASS.data());
    else
        gtk_widget_remove_css_class(GTK_WIDGET(_search), ACTIVE_FILTER_CLASS.data());
    // The first letter typed after a start: the catalogue's search words
    // are brought into memory while the debounce waits.  The entry also
    // changes when the page clears it, which asks for no search.
    std::shared_ptr<const Catalog> catalog = _window.library().catalog();
    // The weak pointer remembers which catalogue was prepared, so this happens once per catalogue
    // and again after a new one is loaded.
    if (catalog && !_search_text().empty() && _search_prepared.lock() != catalog) {
        _search_prepared = catalog;
        // The thread captures the shared pointer and nothing of the page, so the catalogue lives
        // until the work is done and the page may go first.
        std::thread([catalog] {
            lower_thread_priority();
            guarded(G_LOG_DOMAIN, "search preparation", [&] { catalog->prepare_search(); });
        }).detach();
    }
    // Each change starts the wait again: "a", "ab" and "abc" typed faster than the debounce cause
    // a single refresh, for "abc".
    if (_search_source)
        g_source_remove(_search_source);
    _search_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, SEARCH_DEBOUNCE_MS,
        [](gpointer data) -> gboolean {
            auto *self = static_cast<CatalogPage *>(data);
            // Cleared before the refresh, so `search_settled` can become true and no later call
            // removes a source that has ended.
            self->_search_source = 0;
            guarded(G_LOG_DOMAIN, "search refresh", [self] {
                int64_t start = timing_now_ns();
                self->refresh_cards(true);
                self->_trace_after_paint("search refresh", start);
            });
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void CatalogPage::_clear_filters()
{
    // The rows keep what they offer while their selection goes back to the defaults. The sync that
    // follows is needed because the rows were worked out for the old selection.
    _syncing = true;
    FilterControls first = _controls;
    first.selection = FilterSelection{};
    _filter_bar->apply(first);
    _syncing = false;
    _sync_filter_controls();
    refresh_cards(true);
}

// Handles the button on the empty page, which may have to clear the search, the filters or both.
void CatalogPage::_clear_narrowing()
{
    FilterControls current = _controls;
    current.selection = _filter_bar->selection();
    // Taken before anything is cleared, so the tests below still know what was active.
    Narrowing narrowing = _active_narrowing(current, _search_text());
    if (!narrowing.search.empty())
        gtk_editable_set_text(GTK_EDITABLE(_search), "");
    // `_clear_filters` refreshes the grid itself, with the entry already empty. The second branch
    // covers a search without filters, so the user needn't wait for the debounce.
    if (!narrowing.filters.empty())
        _clear_filters();
    else if (!narrowing.search.empty())
        refresh_cards(true);
}

void CatalogPage::clear_search()
{
    // Emptying the entry can start a debounce through `_on_search_changed`, so the timer is
    // removed after the text is set and not before. The grid isn't refreshed here; that is left to
    // the caller.
    gtk_editable_set_text(GTK_EDITABLE(_search), "");
    if (_search_source)
        g_source_remove(std::exchange(_search_source, 0));
}

// The grid

void CatalogPage::_show_empty(const std::string &title, const std::string &description,
                              bool actions, const std::string &clear_label)
{
    adw_status_page_set_title(_empty, title.c_str());
    // The status page reads its description as Pango markup and the text can contain the user's
    // query, so it goes through `_markup_of` first.
    adw_status_page_set_description(_empty, _markup_of(description).c_str());
    gtk_widget_set_visible(_empty_actions, actions);
    // An empty label means there is nothing to clear, as with a missing list or an empty history.
    gtk_widget_set_visible(_clear_narrowing_button, !clear_label.empty());
    if (!clear_label.empty())
        gtk_button_set_label(GTK_BUTTON(_clear_narrowing_button), clear_label.c_str());
    gtk_stack_set_visible_child_name(_body, "empty");
}

// Fills the grid from the present view, filters and search, and chooses what the body shows. It is
// the common end of navigation, filter changes, search and library refreshes.
void CatalogPage::refresh_cards(bool reset_scroll)
{
    if (_disposed || _view.view_key == VIEW_DOWNLOADS)
        return;
    const Library &library = _window.library();
    // The keys supply the entry indices, so with keys of another catalogue they would point at the
    // wrong channels. `refresh_library` calls again when the right keys have come.
    if (!_keys || !_keys->is_for(library.catalog()))
        return;
    TimingScope timing("refresh cards");
    _download_states = _window.download_states();
    _marks = CatalogueMarks::of(library);
    // A card shows its favourite mark, and its badge depends on the view, so cards may stay only
    // if both are as they were at the last fill. The comparison has to come before the two lines
    // that store the new state.
    bool same_cards = _marks.favorites == _grid_favorites && _view.view_key == _grid_view_key;
    _grid_favorites = _marks.favorites;
    _grid_view_key = _view.view_key;
    FilterControls current = _controls;
    current.selection = _filter_bar->selection();
    std::string query = _search_text();
    // Lets `search_settled` tell whether the grid already answers the text in the entry.
    _shown_query = query;
    std::vector<Catalog::Index> entries;
    {
        TimingScope filter_timing("filter entries");
        std::vector<Catalog::Index> by_programme;
        // The guide is searched only when there is a query and the programme switch is on;
        // otherwise the filter gets an empty list.
        if (!query.empty() && _searching_programmes())
            by_programme = _window.guide().entries_by_programme(search_tokens(query));
        entries = _filter.filtered(_keys, _marks, _view, current.selection, query, by_programme);
    }

    std::string heading;
    if (!query.empty())
        heading = format(_("Resultados para “{query}”"), "query", query);
    else if (_view.view_key == VIEW_RECENT)
        heading = thousands(double(entries.size())) + " " + _("títulos");
    else if (_view.view_key == VIEW_FAVORITES)
        heading = thousands(double(entries.size())) + " " + term("elementos");
    else
        heading = thousands(double(entries.size())) + " " + content_plural(_view.current_kind);
    _grid->set_heading(heading);
    // Noted before the list is moved into the grid, after which `entries` can't be relied on.
    bool empty = entries.empty();
    {
        TimingScope splice_timing("grid splice");
        _grid->show(library.catalog(), std::move(entries), same_cards);
    }
    if (reset_scroll)
        _grid->scroll_to_top();

    // The first case that fits wins, so the order goes from the broadest reason to the narrowest:
    // no list at all, everything hidden by the adult setting, then a grid with results. For an
    // empty result it goes on with an empty history, filters together with a search, filters
    // alone, a search alone, and last a general text.
    Narrowing narrowing = _active_narrowing(current, query);
    if (library.channels().empty())
        _show_empty(_("Tu televisión empieza aquí"),
                    _("Conecta tu proveedor con servidor, usuario y contraseña, o importa una "
                      "lista M3U."),
                    true, {});
    else if (_available == 0)
        _show_empty(_("Contenido protegido"),
                    _("El contenido disponible está oculto por la protección para adultos. Solo "
                      "puede mostrarse explícitamente desde el menú."),
                    false, {});
    else if (!empty)
        gtk_stack_set_visible_child_name(_body, "catalog");
    else if (_view.view_key == VIEW_RECENT && _available_recent == 0 && _marks.played.empty())
        _show_empty(_("Aún no hay títulos recientes"),
                    _("Las películas que reproduzcas y las series cuyos episodios abras "
                      "aparecerán aquí."),
                    false, {});
    else if (!narrowing.filters.empty() && !narrowing.search.empty())
        _show_empty(_("No hay resultados"),
                    format(format(_("Nada coincide con “{query}” y estos filtros: {filters}."),
                                  "query", narrowing.search),
                           "filters", narrowing.filters_text()),
                    false, _("Quitar filtros y búsqueda"));
    else if (!narrowing.filters.empty())
        _show_empty(_("No hay resultados"),
                    format(_("Ningún título pasa estos filtros: {filters}."), "filters",
                           narrowing.filters_text()),
                    false, _("Quitar los filtros"));
    else if (!narrowing.search.empty())
        _show_empty(_("No hay resultados"),
                    format(_("Nada coincide con “{query}”."), "query", narrowing.search), false,
                    _("Borrar la búsqueda"));
    else
        _show_empty(_("No hay contenido por aquí"),
                    _("Prueba con otra búsqueda o selecciona una categoría diferente."), false, {});

    _release_memory_later();

    // Reported once, for the first refresh that has entries to show after the page was mapped.
    if (!_startup_reported && !empty && _mapped_at >= 0) {
        _startup_reported = true;
        _trace_after_paint("startup to usable grid", _mapped_at);
    }
}

// Collects what a card shows besides the entry itself. The grid calls it when it builds a card, so
// a card made after a change already has the new state.
channel_card::Options CatalogPage::card_options(Catalog::Index index)
{
    channel_card::Options options;
    EntryView entry = _window.library().channels()[index];
    // The badge tells kinds apart in history and favourites, where they are mixed, and live
    // channels carry it in other views too.
    options.show_kind_badge = entry.kind() == ContentKind::LIVE || _view.view_key == VIEW_RECENT ||
                              _view.view_key == VIEW_FAVORITES;
    options.favorite = _window.library().is_favorite(index);
    // Download states are found by id text and not by index, so they don't depend on an entry's
    // place in the catalogue.
    auto status = _download_states.find(entry.id_text());
    if (status != _download_states.end())
        options.download_status = status->second;
    options.on_menu = [this](GtkWidget *card, double x, double y) { _open_card_menu(card, x, y); };
    // Films and series have no programme, so the guide isn't asked about them.
    if (entry.kind() == ContentKind::LIVE) {
        options.guide = _window.guide().now_and_next(index);
        options.now = _window.guide().now();
    }
    return options;
}

std::string CatalogPage::accessible_label(Catalog::Index index) const
{
    EntryView entry = _window.library().channels()[index];
    auto status = _download_states.find(entry.id_text());
    // Just "done" counts as downloaded; a running, queued or paused download doesn't change the
    // spoken label.
    bool downloaded = status != _download_states.end() && status->second == "done";
    return card_accessible_label(entry, _window.library().is_favorite(index), downloaded);
}

// The common way in for a click, Enter and the card menu's play item. Series open their own page
// and the other kinds start playing.
void CatalogPage::activate_entry(Catalog::Index index)
{
    const Catalog &catalog = _window.library().channels();
    // An index kept by a card or an open menu may come from a longer catalogue than the present
    // one.
    if (index >= catalog.size())
        return;
    EntryView entry = catalog[index];
    // Checked here as well as in the filter, so a card that stayed on screen can't open an entry
    // the setting now blocks.
    if (entry.is_adult() && !_view.show_adult) {
        _window.toast(_("Este contenido está bloqueado por la protección para adultos."),
                      ADULT_TOAST_SECONDS);
        return;
    }
    if (entry.kind() == ContentKind::SERIES)
        _window.show_series(entry.channel());
    else
        _window.play(entry.channel());
}

void CatalogPage::_open_card_menu(GtkWidget *card, double x, double y)
{
    Catalog::Index index = channel_card::index(card);
    EntryView entry = _window.library().channels()[index];
    // A live channel's menu only offers its programmes.
    bool live = entry.kind() == ContentKind::LIVE;
    // Without guide data there would be no programme to offer, so a live channel opens no menu at
    // all.
    if (live && !_window.guide().has_guide(index))
        return;
    GtkWidget *popover = gtk_popover_new();
    gtk_widget_add_css_class(popover, "card-menu");
    gtk_popover_set_has_arrow(GTK_POPOVER(popover), false);
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    // The popover points at a one-pixel rectangle where the user clicked, in the card's
    // coordinates, because the card becomes its parent.
    GdkRectangle point{int(x), int(y), 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(popover), &point);
    gtk_widget_set_parent(popover, card);
    g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover *popover, gpointer) {
                         // Unparenting inside "closed" would end the popover mid-signal.
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT_IDLE,
                             [](gpointer data) -> gboolean {
                                 GtkWidget *widget = GTK_WIDGET(data);
                                 // The popover may have lost its parent between the signal and
                                 // this idle call. The source's own reference has kept the object
                                 // valid until here.
                                 if (gtk_widget_get_parent(widget))
                                     gtk_widget_unparent(widget);
                                 return G_SOURCE_REMOVE;
                             },
                             g_object_ref(popover), g_object_unref);
                     }),
                     nullptr);

    GtkWidget *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    struct Item {
        const char *icon;
        std::string label;
        std::function<void()> run;
        bool enabled = true;
    };
    std::vector<Item> items;
    // Copied out of the entry view, so the actions captured below don't depend on the catalogue
    // that is shown now.
    Channel channel = entry.channel();
    if (entry.kind() == ContentKind::SERIES) {
        items.push_back({"view-list-symbolic", _("Ver temporadas y episodios"),
                         [this, channel] { _window.show_series(channel); },
                         _window.can_show_series()});
    } else if (live) {
        items.push_back({"media-playback-start-symbolic", _("Reproducir"),
                         [this, index] { activate_entry(index); }, _window.can_play()});
        items.push_back({"x-office-calendar-symbolic", _("Ver la programación"),
                         [this, channel] { _window.guide().show_schedule(channel); }});
    } else {
        items.push_back({"media-playback-start-symbolic", _("Reproducir"),
                         [this, index] { activate_entry(index); }, _window.can_play()});
        auto status = _download_states.find(entry.id_text());
        std::string state = status != _download_states.end() ? status->second : "";
        // In these four states the library already has the title, so the menu leads there. Other
        // states, or none, offer the download again.
        if (state == "done" || state == "running" || state == "queued" || state == "paused")
            items.push_back({"folder-download-symbolic", _("Ver en la biblioteca"),
                             [this] { show_downloads_view(); }, _downloads_page != nullptr});
        else
            items.push_back({"folder-download-symbolic", _("Descargar para verlo sin conexión"),
                             [this, card = GObjectPtr<GtkWidget>(retain(card)), index] {
                                 _download_from_card(card.get(), index);
                             },
                             _window.can_download()});
    }
    for (auto &item : items) {
        GtkWidget *button = gtk_button_new();
        gtk_widget_add_css_class(button, "flat");
        GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
        gtk_box_append(GTK_BOX(row), gtk_image_new_from_icon_name(item.icon));
        gtk_box_append(GTK_BOX(row), _label(item.label, 0));
        gtk_button_set_child(GTK_BUTTON(button), row);
        gtk_widget_set_sensitive(button, item.enabled);
        // Belongs to the button's signal connection, which deletes it when the button goes away.
        // Because unparenting waits for an idle call, it is still there while its action runs.
        struct Run {
            GtkWidget *popover;
            std::function<void()> run;
        };
        g_signal_connect_data(
            button, "clicked", G_CALLBACK(+[](GtkButton *, Run *run) {
                // The menu closes before the action starts, so a page or dialog the action opens
                // doesn't appear underneath it.
                gtk_popover_popdown(GTK_POPOVER(run->popover));
                guarded(G_LOG_DOMAIN, "card menu item", run->run);
            }),
            new Run{popover, std::move(item.run)},
            [](gpointer data, GClosure *) { delete static_cast<Run *>(data); }, GConnectFlags(0));
        gtk_box_append(GTK_BOX(column), button);
    }
    gtk_popover_set_child(GTK_POPOVER(popover), column);
    gtk_popover_popup(GTK_POPOVER(popover));
}

void CatalogPage::set_guide_activity(bool running)
{
    if (_disposed)
        return;
    // The spinner is stopped as well as hidden, so it doesn't go on animating where nobody sees
    // it.
    gtk_widget_set_visible(_guide_activity, running);
    if (running)
        gtk_spinner_start(GTK_SPINNER(_guide_spinner));
    else
        gtk_spinner_stop(GTK_SPINNER(_guide_spinner));
}

bool CatalogPage::_searching_programmes() const
{
    // The bar is tested because it doesn't exist until `_build_main` has made it.
    return _filter_bar && _filter_bar->programme_search();
}

void CatalogPage::_sync_programme_search()
{
    // The switch for searching programmes makes sense where live channels can appear, which is the
    // live view and the mixed ones, and only with a guide loaded.
    bool live_shown = _view.current_kind == "live" || _view.is_mixed();
    _filter_bar->set_programme_search_shown(live_shown && _window.guide().available());
}

void CatalogPage::on_guide_changed(bool programmes_changed)
{
    if (_disposed)
        return;
    // Read before the sync, which may show or hide the switch. Testing it before and after means
    // the results are also redone when the guide's arrival or removal changes whether programmes
    // are searched.
    bool searching = _searching_programmes();
    _sync_programme_search();
    if (programmes_changed && (searching || _searching_programmes()) && !_search_text().empty()) {
        // Keeps the scroll position, since the user didn't ask for a new list.
        refresh_cards(false);
        return;
    }
    TimingScope timing("guide cards");
    // A new guide changes every live card on screen: a row per frame.
    _grid->visit_cards_by_row([this](GtkWidget *card) {
        // The later rows are visited in later frames, so the guide, the catalogue and the card's
        // index are read at each visit and not captured once.
        GuideController &guide = _window.guide();
        const Catalog &catalog = _window.library().channels();
        Catalog::Index index = channel_card::index(card);
        // The catalogue may have been replaced since the visit was planned, so the index is
        // checked before it is used.
        if (index < catalog.size() && catalog[index].kind() == ContentKind::LIVE)
            channel_card::set_guide(card, guide.now_and_next(index), guide.now());
    });
}

void CatalogPage::_download_from_card(GtkWidget *card, Catalog::Index index)
{
    EntryView entry = _window.library().channels()[index];
    _window.queue_download(entry.channel());
    // Asked again after queuing, to learn the state the new download really got. If it has none,
    // the card is left as it was.
    auto states = _window.download_states();
    auto status = states.find(entry.id_text());
    if (status == states.end())
        return;
    // Records the same state the card now shows, so a later `on_downloads_changed` with nothing
    // new finds equal maps and stops.
    _download_states[status->first] = status->second;
    channel_card::set_download_state(card, status->second);
}

void CatalogPage::show_downloads_view()
{
    if (!_downloads_page)
        return;
    _window.show_library();
    GtkToggleButton *button = _navigation[VIEW_DOWNLOADS].button;
    // Activating a button that is already active emits no "toggled", so the navigation is called
    // directly in that case to bring the page up to date.
    if (gtk_toggle_button_get_active(button))
        _on_navigation(VIEW_DOWNLOADS);
    else
        gtk_toggle_button_set_active(button, true);
}

void CatalogPage::set_downloads_page(GtkWidget *page)
{
    // From here on the downloads view has something to show: the stack gets the page under the
    // name `_on_navigation` uses, and the sidebar button appears.
    _downloads_page = page;
    gtk_stack_add_named(_body, page, "downloads");
    gtk_widget_set_visible(GTK_WIDGET(_navigation[VIEW_DOWNLOADS].button), true);
}

void CatalogPage::set_navigation_badge(const std::string &view_key, const std::string &text,
                                       const std::string &tooltip)
{
    auto found = _navigation.find(view_key);
    if (found == _navigation.end())
        return;
    _set_label_text(found->second.badge, text);
    // Changes with every download that starts or ends, while shown.
    _set_tooltip_on_request(found->second.badge, tooltip);
    // An empty text hides the badge, which is how a count of zero is shown.
    gtk_widget_set_visible(found->second.badge, !text.empty());
}

void CatalogPage::on_downloads_changed()
{
    if (_disposed)
        return;
    DownloadsController &downloads = _window.downloads();
    size_t active = downloads.active_count();
    // Three active downloads give a "3"; none gives an empty text.
    set_navigation_badge(VIEW_DOWNLOADS, active ? thousands(double(active)) : std::string(),
                         downloads.badge_tooltip());
    // The subtitle is on screen in this view, so it is updated and the method ends.
    // `_download_states` stays as it was, and the `refresh_cards` of the next view reads it anew.
    if (_view.view_key == VIEW_DOWNLOADS) {
        _set_label_text(_page_subtitle, downloads.subtitle());
        return;
    }
    // The pills change in place; the grid is not refilled.
    std::map<std::string, std::string> states = downloads.states();
    // Equal maps mean that no pill would change, so the cards aren't visited.
    if (states == _download_states)
        return;
    _download_states = std::move(states);
    const Catalog &catalog = _window.library().channels();
    // Reaches the cards that exist now. Those built later get their state from `_download_states`
    // through `card_options`, which is why the map is replaced first.
    _grid->for_each_card([&](GtkWidget *card) {
        auto status = _download_states.find(catalog[channel_card::index(card)].id_text());
        channel_card::set_download_state(card, status != _download_states.end() ? status->second
                                                                                : std::string());
    });
}

// Adult content

void CatalogPage::_ask_adult()
{
    AdwAlertDialog *alert = _destructive_question(
        _("Mostrar contenido para adultos"),
        _("Este contenido está oculto y bloqueado de forma predeterminada. Confirma que deseas "
          "mostrarlo en la navegación y en las búsquedas."),
        _("Cancelar"), "show", _("Mostrar contenido"));
    AdwDialog *dialog = ADW_DIALOG(alert);
    // Connected through the window object, so the handler is dropped if the window goes before the
    // question is answered.
    g_signal_connect_object(
        alert, "response",
        G_CALLBACK(+[](AdwAlertDialog *, const char *response, GtkWindow *window) {
            WindowImpl *self = WindowImpl::of(window);
            // Any other response, closing the dialog included, leaves the setting and the action's
            // state as they were.
            if (self && g_strcmp0(response, "show") == 0)
                guarded(G_LOG_DOMAIN, "adult switch", [self] { self->catalog()._set_adult(true); });
        }),
        _window.gobj(), GConnectFlags(0));
    _zoom_dialog(dialog);
    adw_dialog_present(dialog, GTK_WIDGET(_window.gobj()));
}

// Applies the adult setting everywhere it is kept: in the library and its saved state, in the
// page's view and in the window action. After that the counts, filters and grid are worked out
// again.
void CatalogPage::_set_adult(bool shown)
{
    Library &library = _window.library();
    library.show_adult = shown;
    library.save_state();
    _view.show_adult = shown;
    GAction *action = g_action_map_lookup_action(G_ACTION_MAP(_window.gobj()), "adult");
    if (action)
        g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(shown));
    // Hiding also ends playback of adult content, which the refreshed grid alone wouldn't touch.
    if (!shown)
        _window.leave_adult_playback();
    // No reset, so the user stays in the same view with the same filters.
    refresh_library(false);
    _window.toast(shown ? _("Contenido para adultos visible")
                        : _("Contenido para adultos oculto y bloqueado"));
}

// Sidebar width and saves

void CatalogPage::_on_sidebar_position()
{
    int position = gtk_paned_get_position(GTK_PANED(_paned));
    int clamped = std::clamp(position, px(SIDEBAR_MIN_WIDTH), px(SIDEBAR_MAX_WIDTH));
    // Setting the position emits "notify::position" again, and that second call arrives with a
    // width inside the limits and does the storing. Returning here avoids saving the width that
    // was out of range.
    if (clamped != position) {
        gtk_paned_set_position(GTK_PANED(_paned), clamped);
        return;
    }
    // Stored without the zoom, so the same saved width fits when the zoom changes. Positions that
    // round to the width already saved end here without a new timer.
    int design = unpx(position);
    Library &library = _window.library();
    if (design == library.sidebar_width)
        return;
    library.sidebar_width = design;
    // A drag reports many positions; each restarts the timer, and the state is written once the
    // sidebar has rested.
    if (_sidebar_save_source)
        g_source_remove(_sidebar_save_source);
    _sidebar_save_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, SIDEBAR_SAVE_MS,
        [](gpointer data) -> gboolean {
            auto *self = static_cast<CatalogPage *>(data);
            self->_sidebar_save_source = 0;
            guarded(G_LOG_DOMAIN, "sidebar save", [self] { self->_window.library().save_state(); });
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void CatalogPage::flush_pending_saves()
{
    bool pending = false;
    // Both timers write the same state, so one save covers them, and none is made when neither was
    // waiting.
    for (guint *source : {&_sidebar_save_source, &_group_save_source})
        if (*source) {
            g_source_remove(std::exchange(*source, 0));
            pending = true;
        }
    if (pending)
        guarded(G_LOG_DOMAIN, "catalogue saves", [this] { _window.library().save_state(); });
}

void CatalogPage::_release_memory_later()
{
    // Each refresh frees lists as long as the catalogue; a second without
    // one is rest enough to give their pages back.  Typing or switching
    // views without such a rest gives them back every few seconds all the
    // same, before freed pages pile up.
    int64_t now = g_get_monotonic_time();
    // With no release pending, the waiting time starts now. A pending one is put off by another
    // pause as long as its first request is recent enough; beyond the limit it is left to fire.
    // The clock counts microseconds, hence the factor of 1000 on the milliseconds.
    if (!_release_source)
        _release_asked_at = now;
    else if (now - _release_asked_at >= int64_t(MEMORY_RELEASE_MAX_WAIT_MS) * 1000)
        return; // the pending release comes within a second
    else
        g_source_remove(_release_source);
    _release_source = g_timeout_add_full(
        G_PRIORITY_LOW, MEMORY_RELEASE_MS,
        [](gpointer data) -> gboolean {
            auto *self = static_cast<CatalogPage *>(data);
            // Cleared first, so the next refresh starts a new waiting time.
            self->_release_source = 0;
            ++self->_memory_releases;
            // Trimming a large heap takes several milliseconds: not on
            // the thread that draws.
            return_free_memory_in_background();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void CatalogPage::_trace_after_paint(const char *event, int64_t start_ns)
{
    orvalis::_trace_after_paint(_paned, event, start_ns);
}

void CatalogPage::dispose()
{
    if (_disposed)
        return;
    // Saves come first, before the page counts as disposed, so a width or group chosen in the last
    // moments isn't lost with its timer.
    flush_pending_saves();
    _disposed = true;
    // Makes keys still on their way from a worker stale. The delivery tests this number as well as
    // the flag.
    ++_keys_generation;
    // The two save timers were already ended by the flush, which leaves the search and the memory
    // release. Their callbacks hold a plain pointer to the page, so they mustn't fire after it is
    // gone.
    for (guint *source : {&_search_source, &_release_source})
        if (*source)
            g_source_remove(std::exchange(*source, 0));
    _filter_bar->dispose();
    _grid->dispose();
}

} // namespace orvalis
