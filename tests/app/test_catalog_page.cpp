// The catalogue page on a real window: views and their counts, filters,
// sorts and search in the grid, the empty page's cases, the adult switch,
// the sidebar width, and what keyboard and screen-reader users get.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <adwaita.h>
#include <gtest/gtest.h>

#include "app/catalog/catalog_grid.h"
#include "app/catalog/catalog_page.h"
#include "app/catalog/channel_card.h"
#include "app/catalog/channel_cell.h"
#include "app/catalog/filter_bar.h"
#include "app/shell/application.h"
#include "app/shell/window.h"
#include "app/shell/zoom.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "catalog/card_sizes.h"
#include "state/card_texts.h"
#include "tests/app/cover_test_support.h"
#include "tests/app/window_test_support.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::iterate_until;

namespace {

// Accessible properties are read through GTK's test context, which needs no
// accessibility bus; set before the first widget exists.
[[maybe_unused]] const bool TEST_ACCESSIBILITY = g_setenv("GTK_A11Y", "test", true);

// The address is built from the name, so entries with different names also differ in address.
// Rating and date stay text, and empty means that the entry has none.
Channel entry(std::string name, std::string type, std::string group, std::string rating = {},
              std::string date = {})
{
    Channel channel;
    channel.name = std::move(name);
    channel.url = "http://127.0.0.1/" + channel.name;
    channel.content_type = std::move(type);
    channel.group = std::move(group);
    channel.rating = std::move(rating);
    channel.release_date = std::move(date);
    return channel;
}

// Tests rely on this order: index 4 is Alfa and the last entry is the adult one. There are four
// live channels, one of them adult, four movies and one series. Medio has no rating and only a
// year for a date, which the sorting test needs.
std::vector<Channel> sample()
{
    return {
        entry("Canal Uno", "live", "Noticias"),
        entry("Café TV", "live", "Cocina"),
        entry("Deportes 24", "live", "Deportes"),
        entry("Zeta", "movie", "Acción", "6.1", "2001-05-02"),
        entry("Alfa", "movie", "Drama", "8.4", "2019-01-01"),
        entry("Medio", "movie", "Drama", "", "2010"),
        entry("Beta", "movie", "Acción", "7.2", "2019-06-01"),
        entry("Serie Uno", "series", "Drama", "9.0"),
        entry("Noche XXX", "live", "Adultos XXX"),
    };
}

using test::shows;

// Each test opens its window first, through open_with() or by setting `window` itself, because the
// helpers below all reach the page through that member.
class CatalogPageTest : public test::WindowTestBase
{
  protected:
    // Puts the entries in the library before the page is told to read them, then waits, since a
    // large catalogue is not ready at once. Running out of time fails the test but still returns
    // the window.
    WindowImpl *open_with(const std::vector<Channel> &channels)
    {
        window = open_window();
        window->library().replace(Playlist{"Prueba", "test", make_catalog(channels), {}});
        page().refresh_library(true);
        EXPECT_TRUE(iterate_until([&] { return page().ready(); }));
        return window;
    }

    CatalogPage &page() { return window->catalog(); }

    // The card on screen whose tooltip starts with `label`, if one is built.
    GtkWidget *card_named(const std::string &label)
    {
        // Goes depth first and stops at the first match. Only the start of the tooltip is
        // compared, as the name is followed by more lines; a label that begins several names finds
        // whichever card comes first in the tree.
        std::function<GtkWidget *(GtkWidget *)> walk = [&](GtkWidget *w) -> GtkWidget * {
            if (ORVALIS_IS_CHANNEL_CARD(w)) {
                if (channel_card::tooltip(w).starts_with(label))
                    return w;
            }
            for (GtkWidget *c = gtk_widget_get_first_child(w); c;
                 c = gtk_widget_get_next_sibling(c))
                if (GtkWidget *found = walk(c))
                    return found;
            return nullptr;
        };
        return walk(GTK_WIDGET(window->gobj()));
    }

    // Reads names from the grid's keys and not from widgets, so it includes entries scrolled out
    // of sight and needs no wait for cards to be built.
    std::vector<std::string> shown()
    {
        std::vector<std::string> names;
        CatalogGrid &grid = page().grid();
        for (size_t i = 0; i < grid.size(); ++i)
            names.emplace_back(window->library().channels()[*grid.entry_of(grid.key_at(i))].name());
        return names;
    }

    // Works through the toggle's own signal, as a click would. A button that is already active
    // emits nothing, so going to the current view changes nothing.
    void go(const std::string &view)
    {
        gtk_toggle_button_set_active(page().navigation_button(view), true);
    }

    void search(const std::string &text)
    {
        gtk_editable_set_text(GTK_EDITABLE(page().search_entry()), text.c_str());
        // Past the entry's own delay and the debounce: a fixed wait is
        // overrun whenever a slow frame holds the main loop.
        iterate_until([&] { return page().search_settled(); });
    }

    // The drop-downs in the bar's order: content, group, year, rating, order.
    std::vector<GtkDropDown *> dropdowns()
    {
        // Hidden drop-downs are collected too, which keeps each one's index the same in every
        // view. The tree is walked again on each call.
        std::vector<GtkDropDown *> found;
        std::function<void(GtkWidget *)> walk = [&](GtkWidget *widget) {
            if (GTK_IS_DROP_DOWN(widget))
                found.push_back(GTK_DROP_DOWN(widget));
            for (GtkWidget *c = gtk_widget_get_first_child(widget); c;
                 c = gtk_widget_get_next_sibling(c))
                walk(c);
        };
        walk(page().filter_bar().widget());
        return found;
    }

    // Reads the flag of the drop-down's parent, because the bar shows and hides the control as a
    // whole and not the drop-down inside it.
    bool control_shown(size_t which)
    {
        return gtk_widget_get_visible(gtk_widget_get_parent(GTK_WIDGET(dropdowns()[which])));
    }

    WindowImpl *window = nullptr;
};

// Indexes into dropdowns(); they must follow the order of the controls in the bar.
enum { TYPE, GROUP, YEAR, RATING, ORDER };

TEST_F(CatalogPageTest, ViewsShowTheirEntriesCountsAndControls)
{
    open_with(sample());
    // The adult channel is hidden by default.
    EXPECT_EQ(shown(), (std::vector<std::string>{"Canal Uno", "Café TV", "Deportes 24"}));
    // Of the four live channels the adult one is left out, and its group with it: Noticias, Cocina
    // and Deportes remain.
    EXPECT_TRUE(shows(window, "3 canales · 3 grupos"));
    EXPECT_TRUE(shows(window, "3 canales"));
    EXPECT_FALSE(control_shown(TYPE));
    EXPECT_TRUE(control_shown(GROUP));
    EXPECT_FALSE(control_shown(YEAR));
    // Live channels offer two orders and movies four, so a position picked among the movies may
    // not exist here.
    EXPECT_EQ(g_list_model_get_n_items(gtk_drop_down_get_model(dropdowns()[ORDER])), 2u);

    go("kind:movie");
    EXPECT_TRUE(shows(window, "Películas"));
    EXPECT_TRUE(shows(window, "4 películas · 2 grupos"));
    EXPECT_TRUE(control_shown(YEAR) && control_shown(RATING));
    EXPECT_EQ(g_list_model_get_n_items(gtk_drop_down_get_model(dropdowns()[ORDER])), 4u);
    EXPECT_STREQ(gtk_search_entry_get_placeholder_text(page().search_entry()), "Buscar películas");

    go("favorites");
    EXPECT_TRUE(shows(window, "Tus favoritos"));
    EXPECT_TRUE(shows(window, "0 elementos guardados"));
    // The kind of the last "kind:" view stays: the summary still names movies.
    EXPECT_TRUE(shows(window, "4 películas"));
    EXPECT_TRUE(shows(window, "No hay contenido por aquí"));
}

TEST_F(CatalogPageTest, SortsAndFiltersGiveTheExpectedOrders)
{
    open_with(sample());
    go("kind:movie");
    // Before an order is picked, movies stand as the provider listed them.
    EXPECT_EQ(shown(), (std::vector<std::string>{"Zeta", "Alfa", "Medio", "Beta"}));
    struct Case {
        // Position in the order drop-down; 0 is the provider's order, checked above.
        guint order;
        std::vector<std::string> names;
    } cases[] = {
        {1, {"Alfa", "Beta", "Medio", "Zeta"}}, // name
        {2, {"Beta", "Alfa", "Medio", "Zeta"}}, // newest first
        {3, {"Alfa", "Beta", "Zeta", "Medio"}}, // best rated; no rating last
    };
    // Newest first compares whole dates and not just years: Beta (2019-06-01) comes before Alfa
    // (2019-01-01). The grid is read right after each pick, so the page has to sort within the
    // selection's handler, without a turn of the loop.
    for (const Case &c : cases) {
        gtk_drop_down_set_selected(dropdowns()[ORDER], c.order);
        EXPECT_EQ(shown(), c.names) << "order " << c.order;
    }
    // A year narrows, and marks both its control and the clear button.
    GListModel *years = gtk_drop_down_get_model(dropdowns()[YEAR]);
    // Two of the four movies share 2019, which is listed once: three years and the row for all of
    // them.
    ASSERT_EQ(g_list_model_get_n_items(years), 4u); // all, 2019, 2010, 2001
    gtk_drop_down_set_selected(dropdowns()[YEAR], 1);
    EXPECT_EQ(shown(), (std::vector<std::string>{"Alfa", "Beta"})); // still best rated first
    EXPECT_TRUE(gtk_widget_has_css_class(gtk_widget_get_parent(GTK_WIDGET(dropdowns()[YEAR])),
                                         "filter-active"));
    // Back to live: the rating order is not offered, provider order returns.
    go("kind:live");
    // Position 3, best rated, was selected for the movies. The live list has only positions 0 and
    // 1, so the selection has to fall back to 0.
    EXPECT_EQ(gtk_drop_down_get_selected(dropdowns()[ORDER]), 0u);
    EXPECT_EQ(shown(), (std::vector<std::string>{"Canal Uno", "Café TV", "Deportes 24"}));
}

TEST_F(CatalogPageTest, ALongGroupListArrivesInStepsAndKeepsTheRememberedGroup)
{
    // More groups than one step takes, the remembered one past the first.
    std::vector<Channel> channels;
    // One group per channel. Grupo 70 must exist for this test, so FILL_STEP has to be at least
    // 24: 3 * 24 makes numbers 0 to 71. The leading zero makes the names sort as the numbers do
    // while they have two digits.
    for (int i = 0; i < 3 * int(FilterBar::FILL_STEP); ++i) {
        std::string number = (i < 10 ? "0" : "") + std::to_string(i);
        channels.push_back(entry("Canal " + number, "live", "Grupo " + number));
    }
    window = open_window();
    // Set before the refresh, which is when the page takes up the remembered group.
    window->library().group_filters["kind:live"] = "Grupo 70";
    window->library().replace(Playlist{"Prueba", "test", make_catalog(channels), {}});
    // A small catalogue's keys are made at once: no turn of the loop yet.
    page().refresh_library(true);
    ASSERT_TRUE(page().ready());
    // Still filling: the grid already follows the remembered group.
    ASSERT_TRUE(page().filter_bar().filling());
    EXPECT_EQ(shown(), (std::vector<std::string>{"Canal 70"}));
    EXPECT_EQ(page().filter_bar().selection().group, "Grupo 70");
    ASSERT_TRUE(iterate_until([&] { return !page().filter_bar().filling(); }));
    GtkDropDown *groups = dropdowns()[GROUP];
    // One row more than there are groups, for the choice of all groups at the top.
    EXPECT_EQ(g_list_model_get_n_items(gtk_drop_down_get_model(groups)), channels.size() + 1);
    auto *selected = GTK_STRING_OBJECT(gtk_drop_down_get_selected_item(groups));
    ASSERT_NE(selected, nullptr);
    EXPECT_STREQ(gtk_string_object_get_string(selected), "Grupo 70");
    EXPECT_EQ(shown(), (std::vector<std::string>{"Canal 70"}));

    // A pick made while a new list is on its way is the one kept.
    page().refresh_library(true);
    ASSERT_TRUE(page().filter_bar().filling());
    // Row 0 stands for all groups, so row 3 is Grupo 02, and its only channel is Canal 02. The
    // remembered Grupo 70 must not come back when the filling ends.
    gtk_drop_down_set_selected(groups, 3);
    ASSERT_TRUE(iterate_until([&] { return !page().filter_bar().filling(); }));
    EXPECT_EQ(gtk_drop_down_get_selected(groups), 3u);
    EXPECT_EQ(shown(), (std::vector<std::string>{"Canal 02"}));
}

TEST_F(CatalogPageTest, SearchIgnoresAccentsAndCaseAndNamesWhatNarrows)
{
    open_with(sample());
    search("CAFE");
    EXPECT_EQ(shown(), (std::vector<std::string>{"Café TV"}));
    EXPECT_TRUE(shows(window, "Resultados para “CAFE”"));

    go("kind:movie");
    // Zeta is rated 6.1, so the name matches the search but the rating filter removes it. That
    // leaves an empty page where the filter has to be named as a cause.
    gtk_drop_down_set_selected(dropdowns()[RATING], 3); // 8+
    search("zeta");
    EXPECT_TRUE(shows(window, "No hay resultados"));
    EXPECT_TRUE(shows(window, "Quitar filtros y búsqueda"));
    ASSERT_TRUE(iterate_until([&] { return shows(window, "Calificación: 8+ estrellas"); }));

    // The button clears both, and the whole view comes back.
    std::vector<std::string> texts;
    GtkWidget *button = nullptr;
    std::function<void(GtkWidget *)> find = [&](GtkWidget *w) {
        // The label is null for a button that holds an icon or another child, and a std::string
        // must not be made from null, so it is tested first.
        if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
            std::string(gtk_button_get_label(GTK_BUTTON(w))) == "Quitar filtros y búsqueda")
            button = w;
        for (GtkWidget *c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
            find(c);
    };
    find(GTK_WIDGET(window->gobj()));
    ASSERT_NE(button, nullptr);
    g_signal_emit_by_name(button, "clicked");
    iterate_until([&] { return page().search_settled(); });
    // All four movies are back: the button clears the filters and the text but stays in the movie
    // view.
    EXPECT_EQ(shown().size(), 4u);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(page().search_entry())), "");
}

// Freed lists go back to the system after a second of rest, and within a
// few seconds when the user never rests that long.
TEST_F(CatalogPageTest, FreedMemoryIsGivenBackEvenWithoutARest)
{
    open_with(sample());
    // The condition is never true, so this simply runs the loop for the whole time. A release
    // caused by opening the window happens here and is counted in `before`, not taken for one of
    // the later ones.
    iterate_until([] { return false; }, CatalogPage::MEMORY_RELEASE_MS + 200);
    size_t before = page().memory_releases();
    const char *views[] = {"kind:movie", "kind:live"};
    // Long enough for the longest wait and one rest, with half a second to spare.
    guint busy_ms = CatalogPage::MEMORY_RELEASE_MAX_WAIT_MS + CatalogPage::MEMORY_RELEASE_MS + 500;
    // A switch every 250 ms is more often than the rest the release waits for, so a higher count
    // has to come from the limit on waiting.
    for (guint spent = 0, turn = 0; spent < busy_ms; spent += 250, ++turn) {
        go(views[turn % 2]);
        iterate_until([] { return false; }, 250);
    }
    EXPECT_GT(page().memory_releases(), before);

    size_t busy = page().memory_releases();
    go("kind:movie");
    // Now the loop is left in peace after one switch, and the ordinary rest has to be enough.
    EXPECT_TRUE(iterate_until([&] { return page().memory_releases() > busy; },
                              CatalogPage::MEMORY_RELEASE_MS + 1000));
}

TEST_F(CatalogPageTest, EmptyPageCases)
{
    // No playlist has been loaded yet, so the page invites the user to import one.
    WindowImpl *w = window = open_window();
    EXPECT_TRUE(shows(w, "Tu televisión empieza aquí"));
    EXPECT_TRUE(shows(w, "Abrir M3U"));
    EXPECT_TRUE(shows(w, "Importa una lista para comenzar"));

    // There is a playlist here but its only entry is hidden. The page must say that it is
    // protected, and must not offer an import as if the library were empty.
    w->library().replace(
        Playlist{"Solo adultos", "x", make_catalog({entry("A XXX", "live", "XXX")}), {}});
    page().refresh_library(true);
    ASSERT_TRUE(iterate_until([&] { return page().ready(); }));
    EXPECT_TRUE(shows(w, "Contenido protegido"));
    EXPECT_FALSE(shows(w, "Abrir M3U"));

    w->library().replace(Playlist{"P", "x", make_catalog(sample()), {}});
    page().refresh_library(true);
    ASSERT_TRUE(iterate_until([&] { return page().ready(); }));
    go("recent");
    EXPECT_TRUE(shows(w, "Aún no hay títulos recientes"));
    go("kind:live");
    search("nada de esto");
    EXPECT_TRUE(shows(w, "Nada coincide con “nada de esto”."));
    EXPECT_TRUE(shows(w, "Borrar la búsqueda"));
}

// Searches, names and errors come from outside: shown as written, never
// read as markup (which would show nothing, or a link).
TEST_F(CatalogPageTest, OutsideTextShowsAsWrittenNeverAsMarkup)
{
    open_with(sample());
    // The two texts fail in different ways if read as markup: the lone & is a parsing error, while
    // <b>x</b> is valid and would lose its tags.
    for (const std::string text : {"Tom & Jerry", "<b>x</b>"}) {
        search(text);
        EXPECT_TRUE(shows(window, "Nada coincide con “" + text + "”.")) << text;
    }
    const std::string message = "Conexiones: <a href=\"http://127.0.0.1/\">5</a> & <b>x</b>";
    window->toast(message, 5);
    std::vector<std::string> toasts;
    // The toasts are read again after each round of the loop until the message is among them; the
    // list is printed if it never is.
    EXPECT_TRUE(iterate_until([&] {
        test::read_toasts(window, toasts);
        return std::find(toasts.begin(), toasts.end(), message) != toasts.end();
    })) << testing::PrintToString(toasts);
}

TEST_F(CatalogPageTest, AdultSwitchAsksFirstAndHidingIsImmediate)
{
    open_with(sample());
    // A blocked entry plays nothing and says why.
    const Catalog &catalog = window->library().channels();
    // The adult entry is the last of the sample, so its index is the size less one, 8.
    page().activate_entry(Catalog::Index(catalog.size() - 1));
    EXPECT_TRUE(iterate_until([&] {
        return shows(window, "Este contenido está bloqueado por la protección para adultos.");
    }));

    g_action_group_activate_action(G_ACTION_GROUP(window->gobj()), "adult", nullptr);
    AdwDialog *dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        dialog = adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj()));
        return dialog != nullptr;
    }));
    // Asking alone changes nothing: the setting stays off until the dialog is answered.
    EXPECT_TRUE(window->library().show_adult == false);
    // Stands in for the user's choice. The signal is emitted without a detail, so it reaches
    // handlers connected to plain "response" and not ones connected to "response::show".
    g_signal_emit_by_name(dialog, "response", "show");
    // The three channels seen before and the adult one.
    ASSERT_TRUE(iterate_until([&] { return shown().size() == 4; }));
    EXPECT_TRUE(window->library().show_adult);
    GVariant *state = g_action_group_get_action_state(G_ACTION_GROUP(window->gobj()), "adult");
    EXPECT_TRUE(g_variant_get_boolean(state));
    g_variant_unref(state);

    // Turning it off opens no dialog, so the results are checked at once, without running the
    // loop.
    g_action_group_activate_action(G_ACTION_GROUP(window->gobj()), "adult", nullptr);
    EXPECT_FALSE(window->library().show_adult);
    EXPECT_EQ(shown().size(), 3u);
}

TEST_F(CatalogPageTest, ANewLargeCatalogueShowsNoEntryOfTheOldOneWhileItsKeysAreMade)
{
    auto many = [](const std::string &prefix) {
        std::vector<Channel> channels;
        // Exactly as many entries as it takes for the keys to be made on a worker; with one fewer
        // the grid could be filled within the refresh and the empty state below would not be seen.
        for (size_t i = 0; i < CatalogPage::KEYS_ON_WORKER; ++i)
            channels.push_back(entry(prefix + std::to_string(i), "live", "Grupo"));
        return channels;
    };
    open_with(many("Viejo "));
    ASSERT_EQ(page().grid().size(), CatalogPage::KEYS_ON_WORKER);

    // The old grid's positions would name entries of the new catalogue.
    window->library().replace(Playlist{"Nueva", "x", make_catalog(many("Nuevo ")), {}});
    page().refresh_library(true);
    // Checked before the loop turns: the refresh itself has to empty the grid, since the library
    // already holds the new entries.
    EXPECT_EQ(page().grid().size(), 0u);
    ASSERT_TRUE(iterate_until([&] { return page().ready(); }, 20000));
    EXPECT_EQ(shown().front(), "Nuevo 0");
}

// A narrower search keeps the cards of the entries it still shows at their
// places; a changed favourite makes them again, so that their star follows.
TEST_F(CatalogPageTest, NarrowingKeepsTheCardsStillShownAndAFavouriteRemakesThem)
{
    open_with(sample());
    go("kind:live");
    std::string name = shown().at(0);
    auto find_card = [&] { return card_named(name); };
    GtkWidget *card = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (card = find_card()) != nullptr; }));
    // Sets `card` to null if the widget is destroyed. Without it a new card made at the same
    // address could pass for the old one in the comparisons below.
    g_object_add_weak_pointer(G_OBJECT(card), reinterpret_cast<gpointer *>(&card));

    search(name);
    ASSERT_EQ(shown().at(0), name);
    // The same widget and not just an equal one: had the card been destroyed, `card` would be null
    // here and the comparison would fail.
    EXPECT_EQ(find_card(), card);

    Catalog::Index index = *page().grid().entry_of(page().grid().key_at(0));
    window->library().toggle_favorite(window->library().channels()[index].id_text());
    page().refresh_library(false);
    GtkWidget *remade = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        remade = find_card();
        // True both when the old card still lives beside the new one and when it is gone and
        // `card` is null.
        return remade && remade != card;
    }));
    // If the old card is still alive it holds the address of this local variable, which must be
    // withdrawn before the test returns.
    if (card)
        g_object_remove_weak_pointer(G_OBJECT(card), reinterpret_cast<gpointer *>(&card));
}

// A view switch must not rebuild the grid's cells (GTK would destroy and
// make again every one it holds); the cells it keeps show the new entries.
TEST_F(CatalogPageTest, AViewSwitchKeepsTheCellsAndShowsTheNewEntriesInThem)
{
    open_with(sample());
    go("kind:live");
    auto cells = [&] {
        // Keyed by position in the list, because the order of a grid view's children need not
        // follow it.
        std::map<guint, GtkWidget *> by_position;
        GtkWidget *grid = GTK_WIDGET(page().grid().grid_view());
        for (GtkWidget *child = gtk_widget_get_first_child(grid); child;
             child = gtk_widget_get_next_sibling(child)) {
            // The grid's direct children are GTK's own item widgets; the cell is the first child
            // of each, and children without one are skipped.
            GtkWidget *cell = gtk_widget_get_first_child(child);
            if (cell && ORVALIS_IS_CHANNEL_CELL(cell))
                by_position[gtk_list_item_get_position(
                    channel_cell::list_item(ORVALIS_CHANNEL_CELL(cell)))] = cell;
        }
        return by_position;
    };
    // Waits for a card, so that the live cells are built and on screen before they are noted.
    ASSERT_TRUE(iterate_until([&] { return card_named("Canal Uno") != nullptr; }));
    std::map<guint, GtkWidget *> live = cells();
    ASSERT_EQ(live.size(), 3u);

    go("kind:movie");
    std::vector<std::string> movies = shown();
    ASSERT_EQ(movies.size(), 4u);
    std::map<guint, GtkWidget *> now = cells();
    ASSERT_EQ(now.size(), 4u);
    for (guint position = 0; position < 4; ++position) {
        auto *cell = ORVALIS_CHANNEL_CELL(now[position]);
        // Three channels gave way to four movies: positions 0 to 2 must hold the very same cells,
        // while position 3 had none before and is only checked for its content.
        if (position < 3) {
            EXPECT_EQ(now[position], live[position]) << position;
        }
        EXPECT_EQ(channel_cell::key(cell), page().grid().key_at(position));
        Catalog::Index index = *page().grid().entry_of(page().grid().key_at(position));
        // The label sits on the item widget around the cell. The check returns null when it
        // matches and otherwise a text that the caller frees; the text is only streamed when the
        // expectation fails, so null is never printed.
        char *mismatch = gtk_test_accessible_check_property(
            GTK_ACCESSIBLE(gtk_widget_get_parent(GTK_WIDGET(cell))), GTK_ACCESSIBLE_PROPERTY_LABEL,
            page().accessible_label(index).c_str());
        EXPECT_EQ(mismatch, nullptr) << mismatch;
        g_free(mismatch);
    }
    // The cells change at once but their cards may come later, so the names are waited for.
    ASSERT_TRUE(iterate_until([&] {
        return std::all_of(movies.begin(), movies.end(),
                           [&](const std::string &name) { return card_named(name); });
    }));
    EXPECT_EQ(card_named("Canal Uno"), nullptr);
}

TEST_F(CatalogPageTest, SidebarWidthIsClampedAndStoredOnce)
{
    open_with(sample());
    GtkWidget *paned = page().widget();
    // px() turns a width into one at the current zoom. 900 is over the maximum and 100 below under
    // the minimum, and both are corrected before the setter returns.
    gtk_paned_set_position(GTK_PANED(paned), px(900));
    EXPECT_EQ(gtk_paned_get_position(GTK_PANED(paned)), px(CatalogPage::SIDEBAR_MAX_WIDTH));
    gtk_paned_set_position(GTK_PANED(paned), px(100));
    EXPECT_EQ(gtk_paned_get_position(GTK_PANED(paned)), px(CatalogPage::SIDEBAR_MIN_WIDTH));
    gtk_paned_set_position(GTK_PANED(paned), px(300));
    fs::path state = test::test_root() / "data/orvalis/state.json";
    iterate_until([] { return false; }, 100);
    // The library keeps the width without the zoom: 300 and not px(300).
    EXPECT_EQ(window->library().sidebar_width, 300);
    // The file is written later than the setting changes, and may not exist yet, so that is tested
    // before reading it.
    ASSERT_TRUE(iterate_until([&] {
        return fs::exists(state) &&
               test::read_file(state).find("\"sidebar_width\": 300") != std::string::npos;
    }));
}

TEST_F(CatalogPageTest, CardsHaveAccessibleLabelsAndAKeyboardMenu)
{
    std::vector<Channel> channels = sample();
    open_with(channels);
    // Done before the movie view opens, so that the cards are made with the favourite already set.
    window->library().toggle_favorite(window->library().channels()[4].id_text()); // Alfa
    go("kind:movie");
    // Cards appear once their cells have stayed on screen a moment.
    GtkWidget *card = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (card = card_named("Alfa")) != nullptr; }));
    // The label gives the name, the kind and the favourite mark, in the words of the interface
    // language.
    EXPECT_EQ(page().accessible_label(4), "Alfa, Película, favorito");
    EXPECT_TRUE(gtk_widget_has_css_class(card, "media-movie"));

    // Icon-only buttons are named as their tooltips say.
    std::function<GtkWidget *(GtkWidget *, const char *)> with_class =
        [&](GtkWidget *w, const char *name) -> GtkWidget * {
        if (gtk_widget_has_css_class(w, name))
            return w;
        for (GtkWidget *c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
            if (GtkWidget *found = with_class(c, name))
                return found;
        return nullptr;
    };
    GtkWidget *clear = with_class(GTK_WIDGET(window->gobj()), "filter-clear");
    ASSERT_NE(clear, nullptr);
    char *mismatch = gtk_test_accessible_check_property(
        GTK_ACCESSIBLE(clear), GTK_ACCESSIBLE_PROPERTY_LABEL, "Limpiar filtros");
    EXPECT_EQ(mismatch, nullptr) << mismatch;
    g_free(mismatch);

    // The menu of a movie: play and download.
    channel_card::open_menu(card);
    ASSERT_TRUE(iterate_until([&] { return shows(window, "Reproducir"); }));
    EXPECT_TRUE(shows(window, "Descargar para verlo sin conexión"));
}

TEST(CardSizes, CellsLearnTheSmallestHeightPerKindLevelAndWidth)
{
    // The figures fit art of 16:9 for live channels (246 * 9 / 16 = 138.4, so 138) and 3:4 for
    // movies (246 * 4 / 3 = 328).
    EXPECT_EQ(art_height(ContentKind::LIVE, 246), 138);
    EXPECT_EQ(art_height(ContentKind::MOVIE, 246), 328);
    EXPECT_EQ(art_height(ContentKind::MOVIE, 3), 4);

    CardSizeMemory sizes;
    // Before any card: the placeholder's height scaled with the art.
    EXPECT_EQ(sizes.height(ContentKind::LIVE, 1.0, 246, 246, 210), 210);
    // The placeholder is 390 high at width 246, where the art takes 328, which leaves 62 for the
    // rest. At width 300 the art is 400, so the answer is 462.
    EXPECT_EQ(sizes.height(ContentKind::MOVIE, 1.0, 300, 246, 390), 400 + 390 - 328);
    // A card of 200 with art of 138 teaches an extra of 62, which the next check adds to the art
    // at width 300.
    EXPECT_TRUE(sizes.learn_height(ContentKind::LIVE, 1.0, 246, {200, 200}));
    // The extra learnt at one width serves the others.
    EXPECT_EQ(sizes.height(ContentKind::LIVE, 1.0, 300, 246, 210),
              art_height(ContentKind::LIVE, 300) + 62);
    // Taller does not move the answer; smaller does, and asks to remeasure.
    EXPECT_FALSE(sizes.learn_height(ContentKind::LIVE, 1.0, 246, {203, 203}));
    EXPECT_EQ(sizes.height(ContentKind::LIVE, 1.0, 246, 246, 210), 200);
    EXPECT_TRUE(sizes.learn_height(ContentKind::LIVE, 1.0, 246, {198, 198}));
    EXPECT_EQ(sizes.height(ContentKind::LIVE, 1.0, 246, 246, 210), 198);
    // Another level learns anew; at most 64 widths are kept.
    EXPECT_TRUE(sizes.learn_height(ContentKind::LIVE, 1.25, 246, {250, 250}));
    // Offers a hundred widths, more than are kept, on top of those learnt above; the count must
    // stop at the limit.
    for (int width = 100; width < 200; ++width)
        sizes.learn_height(ContentKind::MOVIE, 1.0, width, {width * 2, width * 2});
    EXPECT_EQ(sizes.remembered_heights(), MAX_REMEMBERED_WIDTHS);
}

TEST(CardTexts, RatingsSecondaryLinesAndPills)
{
    // The expected texts below are Spanish, so the language is fixed first.
    set_language("es");
    // Spaces around a number are ignored and one decimal is always shown. 0 and 11 give no text,
    // nor do a word or a number with a decimal comma.
    const std::pair<const char *, const char *> ratings[] = {
        {"7.5", "★ 7.5"}, {" 10 ", "★ 10.0"}, {"0", ""}, {"11", ""}, {"bueno", ""}, {"7,5", ""},
    };
    for (const auto &[rating, text] : ratings)
        EXPECT_EQ(_format_rating(rating), text) << rating;

    Catalog catalog = make_catalog({
        entry("1998", "movie", "Clásicos", "", "1998-02-03"),
        entry("Titanic", "movie", "Drama", "", "1997"),
        entry("Drama total", "movie", "Drama", "", ""),
        entry("Canal 1998", "live", "Noticias", "", "1998"),
    });
    // The first movie's name already is its year, so the line has the group alone. Titanic gets
    // year and group, and a movie without a date only its group.
    EXPECT_EQ(card_secondary_line(catalog[0], 2026), "Clásicos");
    EXPECT_EQ(card_secondary_line(catalog[1], 2026), "1997 · Drama");
    EXPECT_EQ(card_secondary_line(catalog[2], 2026), "Drama");
    EXPECT_EQ(card_secondary_line(catalog[3], 2026), "Noticias");
    // The tooltip puts the group before the year, the other way round from the card's line.
    EXPECT_EQ(card_tooltip(catalog[1]), "Titanic\nDrama\n1997");
    EXPECT_EQ(download_pill("paused").text, "EN PAUSA");
    // A failed download has no pill text, unlike a paused one.
    EXPECT_EQ(download_pill("error").text, "");
}

} // namespace
