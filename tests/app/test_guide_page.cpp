// The programme guide in a real window: a playlist whose header names a
// guide on a local server shows what is on in its live cards and in the
// player's top bar, follows a clock the test moves, lists a channel's days,
// keeps the guide it has when the server fails, and lets the search find a
// channel by its current programme.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <adwaita.h>
#include <gtest/gtest.h>

#include "app/catalog/catalog_grid.h"
#include "app/catalog/catalog_page.h"
#include "app/catalog/channel_card.h"
#include "app/catalog/filter_bar.h"
#include "app/guide/guide_controller.h"
#include "app/shell/window.h"
#include "app/sources/sources_controller.h"
#include "guide/guide_texts.h"
#include "state/catalogue_filter.h"
#include "tests/app/cover_test_support.h"
#include "tests/app/window_test_support.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::iterate_until;

namespace {

const fs::path GUIDE =
    fs::path(ORVALIS_FIXTURES_DIR) / "xmltv/iptv-org-epg-makrodigital-2025-02-16.xml";

// 2025-02-16 18:30 UTC: half-way through "Excélsior" (18:00 to 19:00 UTC).
constexpr int64_t HALF_PAST = 1739730600;
constexpr int64_t HOUR = 3600;

// Accessible labels are read through GTK's test context, which needs no
// accessibility bus; set before the first widget exists.
[[maybe_unused]] const bool TEST_ACCESSIBILITY = g_setenv("GTK_A11Y", "test", true);

void collect(GtkWidget *widget, std::vector<GtkWidget *> &out)
{
    out.push_back(widget);
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child))
        collect(child, out);
}

std::vector<GtkWidget *> with_class(GtkWidget *root, const char *css_class)
{
    std::vector<GtkWidget *> all, found;
    collect(root, all);
    for (GtkWidget *widget : all)
        if (gtk_widget_has_css_class(widget, css_class))
            found.push_back(widget);
    return found;
}

std::string text_of(GtkWidget *label)
{
    return gtk_label_get_text(GTK_LABEL(label));
}

class GuidePageTest : public test::WindowTestBase
{
  protected:
    void SetUp() override
    {
        // Day headings and times in a zone the expectations know.
        g_setenv("TZ", "UTC", true);
        WindowTestBase::SetUp();
        server.route("/guide.xml", [this](const test::Request &) {
            test::Response response;
            if (failing)
                response.status = 500;
            else
                response.body = test::read_file(GUIDE);
            return response;
        });
    }

    // A window on a playlist whose header names the server's guide: "Canal
    // Makro" is the guide's channel 17, "Sin Guía" has none.
    void open_playlist()
    {
        fs::path playlist = test::test_root() / "makro.m3u";
        std::ofstream(playlist) << "#EXTM3U x-tvg-url=\"" << server.url("/guide.xml") << "\"\n"
                                << "#EXTINF:-1 tvg-id=\"17\" group-title=\"Noticias\",Canal Makro\n"
                                << server.url("/live/1.ts") << "\n"
                                << "#EXTINF:-1 tvg-id=\"otro\" group-title=\"Noticias\",Sin Guía\n"
                                << server.url("/live/2.ts") << "\n";
        window = open_window();
        window->guide().set_clock([this] { return clock.load(); });
        window->sources().import_file(playlist.string());
        ASSERT_TRUE(iterate_until(
            [&] { return window->guide().matched() && window->guide().has_guide(0); }, 20000));
        ASSERT_TRUE(
            iterate_until([&] { return card(0) && card(1) && !card_programme(0).empty(); }));
    }

    GtkWidget *card(Catalog::Index index)
    {
        GtkWidget *found = nullptr;
        window->catalog().grid().for_each_card([&](GtkWidget *card) {
            if (channel_card::index(card) == index)
                found = card;
        });
        return found;
    }

    GtkWidget *strip(Catalog::Index index)
    {
        return with_class(card(index), "guide-strip").front();
    }

    std::string card_programme(Catalog::Index index)
    {
        if (gtk_widget_get_opacity(strip(index)) == 0)
            return {};
        return text_of(with_class(card(index), "guide-strip-title").front());
    }

    double card_progress(Catalog::Index index)
    {
        return gtk_progress_bar_get_fraction(
            GTK_PROGRESS_BAR(with_class(card(index), "guide-progress").front()));
    }

    void move_clock(int64_t to)
    {
        clock = to;
        window->guide().clock_changed();
    }

    test::HttpServer server;
    std::atomic<bool> failing = false;
    std::atomic<int64_t> clock = HALF_PAST;
    WindowImpl *window = nullptr;
};

TEST_F(GuidePageTest, LiveCardsAndThePlayerShowWhatIsOnAndFollowTheClock)
{
    open_playlist();
    EXPECT_EQ(card_programme(0), "Excélsior");
    EXPECT_DOUBLE_EQ(card_progress(0), 0.5);
    std::string tooltip = channel_card::tooltip(card(0));
    EXPECT_NE(tooltip.find("Ahora: 18:00 – 19:00 Excélsior\nA continuación:\n"
                           "19:00  Gino Freire Presenta\n"
                           "20:30  Voces de la Comunidad\n"
                           "21:00  Makro Documentales"),
              std::string::npos)
        << tooltip;
    // A channel without a guide looks as it always did.
    EXPECT_EQ(gtk_widget_get_opacity(strip(1)), 0);
    // The strip is shown as a redraw: its card keeps the size of the others.
    EXPECT_EQ(gtk_widget_get_height(card(0)), gtk_widget_get_height(card(1)));
    EXPECT_EQ(channel_card::tooltip(card(1)).find("Ahora"), std::string::npos);

    // Time passes: the cards move on with the same programme.
    size_t built = window->catalog().grid().cards_built();
    move_clock(HALF_PAST + 15 * 60);
    EXPECT_EQ(card_programme(0), "Excélsior");
    EXPECT_DOUBLE_EQ(card_progress(0), 0.75);

    // The programme ends: the cards move on, without a refill.
    move_clock(HALF_PAST + HOUR);
    EXPECT_EQ(card_programme(0), "Gino Freire Presenta");
    EXPECT_NEAR(card_progress(0), 1.0 / 3.0, 1e-9);
    EXPECT_EQ(window->catalog().grid().cards_built(), built);

    // The player's bar shows what is on and follows the clock too.
    window->play(window->library().channels()[0].channel());
    EXPECT_TRUE(test::shows(window, "19:00 – 20:30  Gino Freire Presenta"));
    EXPECT_TRUE(test::shows(window, "A continuación: 20:30 Voces de la Comunidad"));
    move_clock(HALF_PAST + 2 * HOUR);
    EXPECT_TRUE(test::shows(window, "20:30 – 21:00  Voces de la Comunidad"));
    EXPECT_TRUE(test::shows(window, "A continuación: 21:00 Makro Documentales"));

    // Past the guide's end neither the bar nor the card has anything to say.
    move_clock(HALF_PAST + 4 * 24 * HOUR);
    EXPECT_FALSE(test::shows(window, "A continuación"));
    window->show_library();
    ASSERT_TRUE(iterate_until([&] { return card(0) != nullptr; }));
    EXPECT_EQ(card_programme(0), "");
}

TEST_F(GuidePageTest, TheProgrammeSearchAppearsWithoutMovingTheGrid)
{
    open_playlist();
    FilterBar &bar = window->catalog().filter_bar();
    GtkWidget *grid = GTK_WIDGET(window->catalog().grid().grid_view());
    auto heights = [&] {
        iterate_until([] { return false; }, 200);
        return std::pair(gtk_widget_get_height(bar.widget()), gtk_widget_get_height(grid));
    };
    ASSERT_TRUE(gtk_widget_is_visible(GTK_WIDGET(bar.programme_toggle())));
    auto with = heights();
    bar.set_programme_search_shown(false);
    auto without = heights();
    EXPECT_GT(without.second, 0);
    EXPECT_EQ(with, without);
}

TEST_F(GuidePageTest, AChannelsDayListsItsProgrammesGroupedByDay)
{
    open_playlist();
    window->guide().show_schedule(window->library().channels()[0].channel());
    GtkWidget *root = GTK_WIDGET(window->gobj());
    ASSERT_TRUE(iterate_until([&] { return !with_class(root, "guide-day-dialog").empty(); }));
    GtkWidget *dialog = with_class(root, "guide-day-dialog").front();

    std::vector<std::string> days;
    for (GtkWidget *heading : with_class(dialog, "guide-day"))
        days.push_back(text_of(heading));
    EXPECT_EQ(days, (std::vector<std::string>{"Hoy", "Mañana", "Martes, 18 de febrero",
                                              "Miércoles, 19 de febrero"}));
    std::vector<size_t> per_day;
    for (GtkWidget *list : with_class(dialog, "boxed-list"))
        per_day.push_back(with_class(list, "guide-programme").size());
    // The guide repeats a programme at 15:00 on two days; it is listed once.
    EXPECT_EQ(per_day, (std::vector<size_t>{6, 25, 25, 6}));

    // The current programme is marked, first of the list, and says so.
    std::vector<GtkWidget *> current = with_class(dialog, "guide-current");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current.front(), with_class(dialog, "guide-programme").front());
    char *mismatch = gtk_test_accessible_check_property(GTK_ACCESSIBLE(current.front()),
                                                        GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                        "Ahora, 18:00, Excélsior. Excélsior");
    EXPECT_EQ(mismatch, nullptr) << mismatch;
    g_free(mismatch);
    EXPECT_EQ(text_of(with_class(current.front(), "guide-time").front()), "18:00");
}

TEST_F(GuidePageTest, AFailingServerGivesOneToastAndKeepsThePreviousGuide)
{
    open_playlist();
    failing = true;
    std::vector<std::string> toasts;
    auto guide_toasts = [&] {
        test::read_toasts(window, toasts);
        size_t count = 0;
        for (const std::string &text : toasts)
            count += text.find("guía de programación") != std::string::npos;
        return count;
    };
    // Thirteen hours on, the guide is due again; the server answers 500.
    move_clock(HALF_PAST + 13 * HOUR);
    window->guide().refresh_if_due();
    ASSERT_TRUE(
        iterate_until([&] { return guide_toasts() == 1 && !window->guide().refreshing(); }, 20000));
    // The guide read before still answers, at the new time.
    EXPECT_EQ(card_programme(0), "Videoteka Musical");
    EXPECT_FALSE(window->catalog().grid().size() == 0);

    // Tried again an hour later: no second toast for the same failure.
    move_clock(HALF_PAST + 15 * HOUR);
    window->guide().refresh_if_due();
    iterate_until([&] { return !window->guide().refreshing(); }, 20000);
    iterate_until([] { return false; }, 300);
    EXPECT_EQ(guide_toasts(), 1u);
    EXPECT_TRUE(window->guide().available());
}

TEST_F(GuidePageTest, TheSearchFindsAChannelByItsCurrentProgramme)
{
    open_playlist();
    CatalogPage &page = window->catalog();
    GtkToggleButton *toggle = page.filter_bar().programme_toggle();
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_is_visible(GTK_WIDGET(toggle)); }));
    EXPECT_FALSE(gtk_toggle_button_get_active(toggle));
    char *mismatch =
        gtk_test_accessible_check_property(GTK_ACCESSIBLE(toggle), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                           "Buscar también por el programa en emisión");
    EXPECT_EQ(mismatch, nullptr) << mismatch;
    g_free(mismatch);

    auto search = [&](const char *text) {
        gtk_editable_set_text(GTK_EDITABLE(page.search_entry()), text);
        iterate_until([&] { return page.search_settled(); });
    };
    // Accents and case never matter, as in every search.
    search("excelsior");
    EXPECT_EQ(page.grid().size(), 0u);
    gtk_toggle_button_set_active(toggle, true);
    iterate_until([] { return false; }, 50);
    ASSERT_EQ(page.grid().size(), 1u);
    EXPECT_EQ(*page.grid().entry_of(page.grid().key_at(0)), 0u);
    // The channel's own words still count with the switch on.
    search("sin guia");
    EXPECT_EQ(page.grid().size(), 1u);
    // Once the programme ends, its title finds nothing.
    search("excelsior");
    move_clock(HALF_PAST + HOUR);
    iterate_until([] { return false; }, 50);
    EXPECT_EQ(page.grid().size(), 0u);
}

} // namespace
