#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json_writer.h"
#include "catalog/search_rules.h"
#include "state/library.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::read_file;
using test::write_file;

namespace {

fs::path folder()
{
    return test::test_root() / "data" / "orvalis";
}

Channel make_channel(const std::string &name, const std::string &type = "live")
{
    Channel channel;
    channel.name = name;
    channel.url = "http://example.com/" + name;
    channel.content_type = type;
    return channel;
}

Playlist make_playlist(const std::vector<std::string> &names, const std::string &type = "movie")
{
    std::vector<Channel> channels;
    for (const std::string &name : names)
        channels.push_back(make_channel(name, type));
    return {"Lista", "/home/u/lista.m3u", make_catalog(channels), {}};
}

std::string id_of(const std::string &name, const std::string &type = "movie")
{
    return make_channel(name, type).id();
}

TEST(Library, NoFilesGiveTheInitialValues)
{
    Library library;
    EXPECT_EQ(library.data_dir, folder());
    EXPECT_EQ(library.path, folder() / "library.json");
    EXPECT_EQ(library.state_path, folder() / "state.json");
    EXPECT_EQ(library.downloads_path, folder() / "downloads.json");
    EXPECT_EQ(library.playlist_name, "Mi televisión");
    EXPECT_TRUE(library.channels().empty());
    EXPECT_TRUE(library.provider()->empty());
    EXPECT_EQ(library.language, "auto");
    EXPECT_EQ(library.download_movies_dir, "");
    EXPECT_EQ(library.download_series_dir, "");
    EXPECT_EQ(library.sidebar_width, 270);
    EXPECT_EQ(library.volume, 1.0);
    EXPECT_FALSE(fs::exists(folder())) << "reading must not create the folder";
}

TEST(Library, DefaultStateIsWrittenInTheExactForm)
{
    Library library;
    library.save_state();
    EXPECT_EQ(read_file(library.state_path),
              "{\"version\": 7, \"sidebar_width\": 270, \"show_adult\": false, \"volume\": 1.0, "
              "\"video_brightness\": 0.0, \"video_contrast\": 1.0, \"video_saturation\": 1.0, "
              "\"subtitle_size\": 28, \"subtitle_color\": \"#FFFFFF\", \"language\": \"auto\", "
              "\"interface_scale\": 1.0, \"download_dir\": \"\", \"download_movies_dir\": \"\", "
              "\"download_series_dir\": \"\", \"download_organize\": true, "
              "\"download_concurrency\": 1, \"download_pause_on_play\": true, "
              "\"download_autoresume\": true, \"download_notify\": true, \"favorites\": [], "
              "\"recent\": {}, \"playback_progress\": {}, \"group_filters\": {}}");
}

struct StateCase {
    const char *state;
    std::function<void(const Library &)> check;
};

TEST(Library, StateValuesFollowTheirReadingRules)
{
    const std::string home = (test::test_root() / "home").string();
    const std::string long_name(70, 'n');
    const std::vector<StateCase> cases = {
        {"{}",
         [](const Library &l) {
             EXPECT_EQ(l.language, "es");
             EXPECT_EQ(l.download_movies_dir, "Películas");
             EXPECT_EQ(l.download_series_dir, "Series");
             EXPECT_EQ(l.sidebar_width, 270);
             EXPECT_TRUE(l.download_organize);
             EXPECT_TRUE(l.download_notify);
         }},
        {R"({"language": "fr"})", [](const Library &l) { EXPECT_EQ(l.language, "auto"); }},
        {R"({"language": null})", [](const Library &l) { EXPECT_EQ(l.language, "auto"); }},
        {R"({"language": ""})", [](const Library &l) { EXPECT_EQ(l.language, "auto"); }},
        {R"({"language": 3})", [](const Library &l) { EXPECT_EQ(l.language, "auto"); }},
        {R"({"language": "en"})", [](const Library &l) { EXPECT_EQ(l.language, "en"); }},
        {R"({"download_series_dir": "Mis series"})",
         [](const Library &l) {
             EXPECT_EQ(l.download_movies_dir, "Películas");
             EXPECT_EQ(l.download_series_dir, "Series");
         }},
        {R"({"download_movies_dir": "Cine"})",
         [](const Library &l) {
             EXPECT_EQ(l.download_movies_dir, "Cine");
             EXPECT_EQ(l.download_series_dir, "");
         }},
        {R"({"download_movies_dir": "  Películas. ", "download_series_dir": "../x"})",
         [](const Library &l) {
             EXPECT_EQ(l.download_movies_dir, "Películas");
             EXPECT_EQ(l.download_series_dir, "");
         }},
        {R"({"download_movies_dir": 42, "download_series_dir": ["a"]})",
         [](const Library &l) {
             EXPECT_EQ(l.download_movies_dir, "");
             EXPECT_EQ(l.download_series_dir, "");
         }},
        {R"({"sidebar_width": 500})", [](const Library &l) { EXPECT_EQ(l.sidebar_width, 440); }},
        {R"({"sidebar_width": 100})", [](const Library &l) { EXPECT_EQ(l.sidebar_width, 236); }},
        {R"({"sidebar_width": 300.9})", [](const Library &l) { EXPECT_EQ(l.sidebar_width, 300); }},
        {R"({"sidebar_width": " 300 "})",
         [](const Library &l) { EXPECT_EQ(l.sidebar_width, 300); }},
        {R"({"sidebar_width": "300.5"})",
         [](const Library &l) { EXPECT_EQ(l.sidebar_width, 270); }},
        {R"({"sidebar_width": 1e300})", [](const Library &l) { EXPECT_EQ(l.sidebar_width, 440); }},
        {R"({"sidebar_width": "wide", "volume": 0.5, "show_adult": true})",
         [](const Library &l) {
             EXPECT_EQ(l.sidebar_width, 270);
             EXPECT_EQ(l.volume, 0.5);
             EXPECT_TRUE(l.show_adult);
         }},
        {R"({"subtitle_color": "#ffcc00"})",
         [](const Library &l) { EXPECT_EQ(l.subtitle_color, "#FFCC00"); }},
        {R"({"subtitle_color": "#FFF"})",
         [](const Library &l) { EXPECT_EQ(l.subtitle_color, "#FFFFFF"); }},
        {R"({"subtitle_color": "red"})",
         [](const Library &l) { EXPECT_EQ(l.subtitle_color, "#FFFFFF"); }},
        {R"({"subtitle_color": 12})",
         [](const Library &l) { EXPECT_EQ(l.subtitle_color, "#FFFFFF"); }},
        {R"({"subtitle_color": "#GGGGGG"})",
         [](const Library &l) { EXPECT_EQ(l.subtitle_color, "#FFFFFF"); }},
        {R"({"subtitle_size": 28.5})", [](const Library &l) { EXPECT_EQ(l.subtitle_size, 28); }},
        {R"({"subtitle_size": 29.5})", [](const Library &l) { EXPECT_EQ(l.subtitle_size, 30); }},
        {R"({"subtitle_size": 61})", [](const Library &l) { EXPECT_EQ(l.subtitle_size, 60); }},
        {R"({"subtitle_size": "12"})", [](const Library &l) { EXPECT_EQ(l.subtitle_size, 12); }},
        {R"({"subtitle_size": "big"})", [](const Library &l) { EXPECT_EQ(l.subtitle_size, 28); }},
        {R"({"volume": 3, "video_brightness": -1, "video_contrast": 0, "video_saturation": "1.1"})",
         [](const Library &l) {
             EXPECT_EQ(l.volume, 2.0);
             EXPECT_DOUBLE_EQ(l.video_brightness, -0.2);
             EXPECT_DOUBLE_EQ(l.video_contrast, 0.8);
             EXPECT_DOUBLE_EQ(l.video_saturation, 1.1);
         }},
        {R"({"volume": true, "video_brightness": null, "video_contrast": "x"})",
         [](const Library &l) {
             EXPECT_EQ(l.volume, 1.0);
             EXPECT_EQ(l.video_brightness, 0.0);
             EXPECT_EQ(l.video_contrast, 1.0);
         }},
        {R"({"interface_scale": 1.234})",
         [](const Library &l) { EXPECT_DOUBLE_EQ(l.interface_scale, 1.23); }},
        {R"({"interface_scale": 5})", [](const Library &l) { EXPECT_EQ(l.interface_scale, 2.0); }},
        {R"({"interface_scale": "nan"})",
         [](const Library &l) { EXPECT_EQ(l.interface_scale, 1.0); }},
        {R"({"interface_scale": "-inf"})",
         [](const Library &l) { EXPECT_EQ(l.interface_scale, 1.0); }},
        {R"({"download_dir": "Videos"})", [](const Library &l) { EXPECT_EQ(l.download_dir, ""); }},
        {R"({"download_dir": " ~/Videos "})",
         [home](const Library &l) { EXPECT_EQ(l.download_dir, home + "/Videos"); }},
        {R"({"download_dir": "/media/películas"})",
         [](const Library &l) { EXPECT_EQ(l.download_dir, "/media/películas"); }},
        {R"({"download_concurrency": 2.7})",
         [](const Library &l) { EXPECT_EQ(l.download_concurrency, 2); }},
        {R"({"download_concurrency": 10})",
         [](const Library &l) { EXPECT_EQ(l.download_concurrency, 3); }},
        {R"({"download_concurrency": 0})",
         [](const Library &l) { EXPECT_EQ(l.download_concurrency, 1); }},
        {R"({"download_concurrency": "x"})",
         [](const Library &l) { EXPECT_EQ(l.download_concurrency, 1); }},
        {R"({"download_organize": 0, "download_pause_on_play": "", "download_autoresume": [],
             "download_notify": "no", "show_adult": {"a": 1}})",
         [](const Library &l) {
             EXPECT_FALSE(l.download_organize);
             EXPECT_FALSE(l.download_pause_on_play);
             EXPECT_FALSE(l.download_autoresume);
             EXPECT_TRUE(l.download_notify);
             EXPECT_TRUE(l.show_adult);
         }},
        {R"({"group_filters": {" kind:live ": " Deportes ", "a": 1, "": "x", "b": " ",
             "c": "3", "d": "4", "e": "5", "f": "6", "g": "7", "h": "8", "i": "9", "j": "10"}})",
         [](const Library &l) {
             EXPECT_EQ(l.group_filters.size(), 8u);
             EXPECT_EQ(l.group_filters.at("kind:live"), "Deportes");
             EXPECT_TRUE(l.group_filters.contains("i"));
             EXPECT_FALSE(l.group_filters.contains("j"));
         }},
        {R"({"favorites": {"a": 1}, "recent": [1], "playback_progress": [],
             "group_filters": "x", "volume": 0.3})",
         [](const Library &l) {
             EXPECT_TRUE(l.playback_progress.empty());
             EXPECT_TRUE(l.group_filters.empty());
             EXPECT_DOUBLE_EQ(l.volume, 0.3);
         }},
    };
    for (const StateCase &c : cases) {
        fs::remove_all(folder());
        write_file(folder() / "state.json", c.state);
        SCOPED_TRACE(c.state);
        Library library;
        c.check(library);
    }
}

TEST(Library, GroupNamesAreCutTo200Characters)
{
    std::string name(250, 'g');
    write_file(folder() / "state.json", R"({"group_filters": {"recent": ")" + name + "\"}}");
    Library library;
    EXPECT_EQ(library.group_filters.at("recent"), std::string(200, 'g'));
    EXPECT_FALSE(library.remember_group_filter("recent", name));
}

TEST(Library, FolderNamesCannotLeaveTheDownloadFolder)
{
    const std::pair<std::string, std::string> cases[] = {
        {"  Películas. ", "Películas"},
        {"Series", "Series"},
        {"../x", ""},
        {"a\\b", ""},
        {"..", ""},
        {" . ", ""},
        {"", ""},
        {"\u00a0Cine\u3000", "Cine"},
        {std::string(70, 'x'), std::string(60, 'x')},
        {std::string(61, 'x') + "ñ", std::string(60, 'x')},
        {std::string(59, 'x') + "ñé", std::string(59, 'x') + "ñ"},
        {"Cine" + std::string(56, '.') + "x", "Cine"},
        {"Cine" + std::string(55, ' ') + " . x", "Cine"},
    };
    for (const auto &[raw, expected] : cases)
        EXPECT_EQ(Library::_restore_folder_name(raw), expected) << raw;
}

TEST(Library, RememberedSettingsAreWrittenAndNormalised)
{
    Library library;
    library.remember_language("fr");
    EXPECT_EQ(library.language, "auto");
    library.remember_language("en");
    library.remember_download_dir("Videos");
    EXPECT_EQ(library.download_dir, "");
    library.remember_download_dir("~");
    EXPECT_EQ(library.download_dir, (test::test_root() / "home").string());
    library.remember_download_folders(" Cine. ", "../Series");

    Library again;
    EXPECT_EQ(again.language, "en");
    EXPECT_EQ(again.download_dir, (test::test_root() / "home").string());
    EXPECT_EQ(again.download_movies_dir, "Cine");
    EXPECT_EQ(again.download_series_dir, "");
}

struct ProgressCase {
    const char *label;
    std::optional<double> stored; // position stored before, of 3600 s
    double position;
    double duration;
    bool changed;
    bool kept;
};

TEST(Library, PlaybackProgressRule)
{
    const double nan = std::nan("");
    const std::vector<ProgressCase> cases = {
        {"too early", std::nullopt, 9.9, 3600, false, false},
        {"too early removes", 500.0, 9.9, 3600, true, false},
        {"ratio below 0.9", std::nullopt, 100, 150, true, true},
        {"completed: 40 s left, ratio above 0.9", std::nullopt, 500, 540, false, false},
        {"completed: ratio above 0.98", 1000.0, 5000, 5100, true, false},
        {"under a second from the stored", 1000.0, 1000.4, 3600, false, true},
        {"a second from the stored", 1000.0, 1001.0, 3600, true, true},
        {"beyond the duration", std::nullopt, 100, 90, false, false},
        {"unknown duration", std::nullopt, 100, 0, false, false},
        {"not a number", 500.0, nan, 3600, false, true},
        {"infinite duration", std::nullopt, 100, INFINITY, false, false},
    };
    for (const ProgressCase &c : cases) {
        Library library;
        if (c.stored) {
            ASSERT_TRUE(library.remember_playback_position("c1", *c.stored, 3600)) << c.label;
        }
        EXPECT_EQ(library.remember_playback_position("c1", c.position, c.duration), c.changed)
            << c.label;
        EXPECT_EQ(library.playback_progress.contains("c1"), c.kept) << c.label;
    }
    Library library;
    EXPECT_FALSE(library.remember_playback_position("", 100, 3600));
    ASSERT_TRUE(library.remember_playback_position("c1", 900, 3600));
    EXPECT_EQ(library.playback_position("c1"), 900);
    EXPECT_DOUBLE_EQ(library.playback_fraction("c1"), 0.25);
    EXPECT_EQ(library.playback_fraction("other"), 0.0);
    EXPECT_TRUE(library.clear_playback_position("c1"));
    EXPECT_FALSE(library.clear_playback_position("c1"));
    EXPECT_EQ(library.playback_position("c1"), 0.0);
}

TEST(Library, The251stPositionPushesOutTheOldest)
{
    Library library;
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(library.remember_playback_position("c" + std::to_string(i), 100, 3600));
    // Entry 0 is refreshed: entry 1 becomes the oldest.
    ASSERT_TRUE(library.remember_playback_position("c0", 200, 3600));
    ASSERT_TRUE(library.remember_playback_position("new", 100, 3600));
    EXPECT_EQ(library.playback_progress.size(), 250u);
    EXPECT_TRUE(library.playback_progress.contains("c0"));
    EXPECT_FALSE(library.playback_progress.contains("c1"));
    EXPECT_TRUE(library.playback_progress.contains("new"));
}

TEST(Library, AStateWith300PositionsLoadsThe250Newest)
{
    std::string state = R"({"playback_progress": {)";
    for (int i = 0; i < 300; ++i)
        state += "\"c" + std::to_string(i) + "\": {\"position\": 100, \"duration\": 3600, " +
                 "\"updated\": " + std::to_string(1000 + i) + "}, ";
    // None of these is valid.
    state += R"("early": {"position": 9, "duration": 3600, "updated": 5000},
                "past": {"position": 100, "duration": 100, "updated": 5000},
                "negative": {"position": 100, "duration": 3600, "updated": -1},
                "nan": {"position": "nan", "duration": 3600, "updated": 5000},
                "text": "x", "nothing": {})";
    state += "}}";
    write_file(folder() / "state.json", state);
    Library library;
    EXPECT_EQ(library.playback_progress.size(), 250u);
    EXPECT_FALSE(library.playback_progress.contains("c49"));
    EXPECT_TRUE(library.playback_progress.contains("c50"));
    EXPECT_TRUE(library.playback_progress.contains("c299"));
    EXPECT_EQ(library.playback_progress.at("c299").updated, 1299);

    // Written back newest first, and read back the same.
    library.save_state();
    Library again;
    EXPECT_EQ(again.playback_progress.size(), 250u);
    std::string written = read_file(library.state_path);
    EXPECT_LT(written.find("\"c299\""), written.find("\"c50\""));
}

TEST(Library, GroupFiltersKeepEightViews)
{
    Library library;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(library.remember_group_filter("view" + std::to_string(i), "Deportes"));
    EXPECT_FALSE(library.remember_group_filter("view8", "Noticias"));
    EXPECT_TRUE(library.remember_group_filter(" view0 ", " Noticias "));
    EXPECT_EQ(library.group_filters.at("view0"), "Noticias");
    EXPECT_FALSE(library.remember_group_filter("view0", "Noticias"));
    EXPECT_FALSE(library.remember_group_filter("  ", "Noticias"));
    EXPECT_TRUE(library.remember_group_filter("view1", "  "));
    EXPECT_FALSE(library.remember_group_filter("view1", ""));
    EXPECT_TRUE(library.remember_group_filter("view8", "Noticias"));
}

TEST(Library, ReplaceKeepsTheMarksOfSurvivingChannelsOnly)
{
    Library library;
    library.replace(make_playlist({"A", "B", "C"}));
    ASSERT_TRUE(library.toggle_favorite(id_of("A")));
    ASSERT_TRUE(library.toggle_favorite(id_of("C")));
    library.mark_played(id_of("A"));
    library.mark_played(id_of("C"));
    double played = library.last_played(0);
    ASSERT_GT(played, 0);

    library.replace(make_playlist({"A", "D"}), ProviderProfile{{"kind", "xtream"}});
    ASSERT_EQ(library.channels().size(), 2u);
    EXPECT_TRUE(library.is_favorite(0));
    EXPECT_EQ(library.last_played(0), played);
    EXPECT_FALSE(library.is_favorite(1));
    EXPECT_EQ(library.last_played(1), 0.0);
    EXPECT_EQ(library.provider()->at("kind"), "xtream");

    // C's marks wait aside, after those of the catalogue's entries.
    std::string state = read_file(library.state_path);
    EXPECT_NE(state.find("\"favorites\": [\"" + id_of("A") + "\", \"" + id_of("C") + "\"]"),
              std::string::npos)
        << state;

    Library again;
    EXPECT_EQ(again.playlist_name, "Lista");
    EXPECT_EQ(again.source, "/home/u/lista.m3u");
    ASSERT_EQ(again.channels().size(), 2u);
    EXPECT_TRUE(again.is_favorite(0));
    EXPECT_EQ(again.last_played(0), played);
    EXPECT_EQ(again.provider()->at("kind"), "xtream");
}

TEST(Library, MarksOfEntriesThatLeaveComeBackWithinThirtyDays)
{
    const std::string b = id_of("B"), c = id_of("C"), d = id_of("D");
    double played = 0;
    {
        Library library;
        library.replace(make_playlist({"A", "B", "C", "D"}));
        ASSERT_TRUE(library.toggle_favorite(b));
        library.mark_played(c);
        played = library.last_played(2);
        ASSERT_TRUE(library.remember_playback_position(c, 120, 3000));
        ASSERT_TRUE(library.remember_playback_position(d, 60, 3000));
        library.save_state();
        // The provider drops B, C and D for a while.
        library.replace(make_playlist({"A"}));
        EXPECT_EQ(library.absent_marks().size(), 3u);
    }
    {
        // Another run, and another catalogue change, keep them.
        Library library;
        ASSERT_EQ(library.channels().size(), 1u);
        library.replace(make_playlist({"A", "E"}));
        EXPECT_EQ(library.playback_position(c), 120.0);
    }
    Library library;
    library.replace(make_playlist({"D", "C", "B", "A"}));
    EXPECT_TRUE(library.is_favorite(2));
    EXPECT_FALSE(library.is_favorite(1));
    EXPECT_EQ(library.last_played(1), played);
    EXPECT_EQ(library.playback_position(c), 120.0);
    EXPECT_EQ(library.playback_position(d), 60.0);
    EXPECT_TRUE(library.absent_marks().empty());
    EXPECT_EQ(read_file(library.state_path).find("marks_last_seen"), std::string::npos);
}

TEST(Library, MarksAbsentForOverThirtyDaysArePruned)
{
    {
        Library library;
        library.replace(make_playlist({"A"}));
    }
    const double now = double(g_get_real_time()) / 1e6;
    const double day = 24 * 3600.0;
    const std::string old_one = id_of("Vieja"), recent_one = id_of("Reciente"),
                      unseen = id_of("Sin fecha"), progress_only = id_of("Posición");
    auto position = [&](double updated) {
        return "{\"position\": 100, \"duration\": 1000, \"updated\": " + std::to_string(updated) +
               "}";
    };
    write_file(folder() / "state.json",
               "{\"favorites\": [\"" + old_one + "\", \"" + recent_one + "\", \"" + unseen +
                   "\"], \"recent\": {\"" + recent_one + "\": " + std::to_string(now - day) +
                   "}, \"playback_progress\": {\"" + old_one + "\": " + position(now - 35 * day) +
                   ", \"" + progress_only + "\": " + position(now - 40 * day) +
                   "}, \"marks_last_seen\": {\"" + old_one +
                   "\": " + std::to_string(now - 31 * day) + ", \"" + recent_one +
                   "\": " + std::to_string(now - 29 * day) + ", \"" + progress_only +
                   "\": " + std::to_string(now - 40 * day) + "}}");
    Library library;
    const AbsentMarks &absent = library.absent_marks();
    EXPECT_EQ(absent.size(), 2u);
    EXPECT_FALSE(absent.contains(*identifier_number(old_one)));
    EXPECT_FALSE(absent.contains(*identifier_number(progress_only)));
    ASSERT_TRUE(absent.contains(*identifier_number(recent_one)));
    EXPECT_TRUE(absent.at(*identifier_number(recent_one)).favorite);
    EXPECT_GT(absent.at(*identifier_number(recent_one)).last_played, 0);
    // A file that does not say when counts from now.
    ASSERT_TRUE(absent.contains(*identifier_number(unseen)));
    EXPECT_NEAR(absent.at(*identifier_number(unseen)).seen, now, 60);
    EXPECT_EQ(library.playback_position(old_one), 0.0);
    EXPECT_EQ(library.playback_position(progress_only), 0.0);

    library.save_state();
    std::string state = read_file(library.state_path);
    EXPECT_EQ(state.find(old_one), std::string::npos) << state;
    EXPECT_NE(state.find(recent_one), std::string::npos) << state;
}

TEST(Library, ToggleFavoriteTwiceRestoresAndWritesTwice)
{
    Library library;
    library.replace(make_playlist({"A"}));
    const std::string id = id_of("A");
    EXPECT_TRUE(library.toggle_favorite(id));
    EXPECT_NE(read_file(library.state_path).find(id), std::string::npos);
    EXPECT_FALSE(library.toggle_favorite(id));
    EXPECT_EQ(read_file(library.state_path).find(id), std::string::npos);
    EXPECT_FALSE(library.is_favorite(0));

    fs::remove(library.state_path);
    EXPECT_FALSE(library.toggle_favorite("0000000000000000"));
    EXPECT_FALSE(fs::exists(library.state_path)) << "an unknown id writes nothing";
}

TEST(Library, MarkPlayedOnlyForMoviesAndSeries)
{
    Library library;
    library.replace({"Lista",
                     "",
                     make_catalog({make_channel("Film", "movie"), make_channel("News", "live")}),
                     {}});
    library.mark_played(id_of("News", "live"));
    EXPECT_EQ(library.last_played(1), 0.0);
    library.mark_played(id_of("Film"));
    EXPECT_GT(library.last_played(0), 1.6e9);
}

TEST(Library, CatalogueFileIsCompactOrderedAndUnescaped)
{
    Library library;
    Playlist playlist{
        "Canales ñ", "/srv/lista.m3u", make_catalog({make_channel("Cine €", "movie")}), {}};
    library.replace(std::move(playlist), ProviderProfile{{"kind", "xtream"}, {"server", "s"}});
    std::string text = read_file(library.path);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(
        text.rfind(R"({"version":4,"playlist_name":"Canales ñ","source":"/srv/lista.m3u",)"
                   R"("provider":{"kind":"xtream","server":"s"},"channels":[{"name":"Cine €",)",
                   0),
        0u)
        << text;
    EXPECT_EQ(text.find("favorite"), std::string::npos);
    EXPECT_EQ(text.find("last_played"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder() / "library.tmp"));
    EXPECT_FALSE(fs::exists(folder() / "state.tmp"));
}

TEST(Library, GuideAddressesAreKeptWithTheCatalogueButNeverAPassword)
{
    const std::vector<std::string> named = {"https://epg.example/guide.xml.gz",
                                            "http://u:secret@epg.example/guide.xml",
                                            "http://epg.example/xmltv.php?username=u&password=p"};
    {
        Library library;
        Playlist playlist = make_playlist({"A"});
        playlist.guide_addresses = named;
        library.replace(std::move(playlist));
        // The run keeps them all; the file only the one without a password.
        EXPECT_EQ(library.guide_addresses, named);
        std::string text = read_file(library.path);
        EXPECT_NE(text.find(R"("guide_addresses":["https://epg.example/guide.xml.gz"])"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.find("password"), std::string::npos);
    }
    {
        Library library;
        EXPECT_EQ(library.guide_addresses,
                  std::vector<std::string>{"https://epg.example/guide.xml.gz"});
        EXPECT_EQ(library.channels().size(), 1u);
        // A catalogue without a guide is written as it always was.
        library.replace(make_playlist({"B"}));
        EXPECT_EQ(read_file(library.path).find("guide_addresses"), std::string::npos);
        EXPECT_TRUE(library.guide_addresses.empty());
    }
    // Read leniently: texts only, and anything else as no list.
    write_file(folder() / "library.json",
               R"({"guide_addresses": ["http://a/g.xml", 3, null, ""], "channels": []})");
    EXPECT_EQ(Library().guide_addresses, std::vector<std::string>{"http://a/g.xml"});
    write_file(folder() / "library.json", R"({"guide_addresses": {"a": 1}, "channels": []})");
    EXPECT_TRUE(Library().guide_addresses.empty());
}

TEST(Library, LegacyValuesOfTheCatalogueStayWithoutAState)
{
    const std::string catalogue =
        R"({"playlist_name": "Vieja", "sidebar_width": 300, "show_adult": true,
            "provider": {"kind": "xtream", "max_connections": 2, "bad": [1]},
            "channels": [{"name": "A", "url": "u", "content_type": "movie",
                          "favorite": true, "last_played": 5.0}]})";
    write_file(folder() / "library.json", catalogue);
    {
        Library library;
        EXPECT_EQ(library.sidebar_width, 300);
        EXPECT_TRUE(library.show_adult);
        EXPECT_TRUE(library.guide_addresses.empty());
        EXPECT_EQ(*library.provider(),
                  (ProviderProfile{{"kind", "xtream"}, {"max_connections", "2"}}));
        ASSERT_EQ(library.channels().size(), 1u);
        EXPECT_TRUE(library.is_favorite(0));
        EXPECT_EQ(library.last_played(0), 5.0);
    }
    // A damaged state file applies nothing either.
    write_file(folder() / "state.json", R"({"sidebar_width": 400, "favorites": [)");
    {
        Library library;
        EXPECT_EQ(library.sidebar_width, 300);
        EXPECT_TRUE(library.is_favorite(0));
    }
    // A readable state file overrides them all.
    write_file(folder() / "state.json", R"({"favorites": [1, null]})");
    {
        Library library;
        EXPECT_EQ(library.sidebar_width, 270);
        EXPECT_FALSE(library.show_adult);
        EXPECT_FALSE(library.is_favorite(0));
        EXPECT_EQ(library.last_played(0), 0.0);
    }
}

TEST(Library, DamagedCatalogueFilesNeverCrash)
{
    struct Case {
        std::string text;
        std::string name;
        size_t channels;
        bool provider;
    };
    std::string deep(5000, '[');
    const std::vector<Case> cases = {
        {"", "Mi televisión", 0, false},
        {"{\"playlist_name\": \"Lista\", \"channels\": [", "Mi televisión", 0, false},
        {"[]", "Mi televisión", 0, false},
        {"null", "Mi televisión", 0, false},
        {deep, "Mi televisión", 0, false},
        {"\xff\xfe{}", "Mi televisión", 0, false},
        {R"({"playlist_name": "Lista", "provider": {"kind": "xtream"},
             "channels": [{"name": "A", "url": "u"}, {"name": "B"}]})",
         "Lista", 0, true},
        {R"({"playlist_name": "Lista", "channels": {"name": "A"}})", "Lista", 0, false},
        {R"({"playlist_name": "Lista", "channels": [5]})", "Lista", 0, false},
        {R"({"playlist_name": 5, "source": 6, "provider": [1], "sidebar_width": "x",
             "channels": [{"name": "A", "url": "u"}]})",
         "Mi televisión", 1, false},
        {R"({"playlist_name": "", "channels": [{"name": "A", "url": "u", "group": 5,
             "adult": "yes", "last_played": "x"}]})",
         "Mi televisión", 1, false},
    };
    for (const Case &c : cases) {
        write_file(folder() / "library.json", c.text);
        SCOPED_TRACE(c.text.substr(0, 80));
        Library library;
        EXPECT_EQ(library.playlist_name, c.name);
        EXPECT_EQ(library.channels().size(), c.channels);
        EXPECT_EQ(library.provider()->empty(), !c.provider);
        EXPECT_EQ(library.sidebar_width, 270);
    }
    // A directory where the file should be is no file at all.
    fs::remove(folder() / "library.json");
    fs::create_directories(folder() / "library.json");
    Library library;
    EXPECT_TRUE(library.channels().empty());
}

TEST(Library, LargeCataloguesKeepOrderAndRejectAsAWhole)
{
    // Large enough to be read on several threads.
    auto catalogue = [](int bad) {
        std::string text = R"({"playlist_name": "Grande", "channels": [)";
        for (int i = 0; i < 20000; ++i) {
            text += i ? "," : "";
            text += i == bad ? R"({"name": "x"})"
                             : R"({"name": "C)" + std::to_string(i) + R"(", "url": "u"})";
        }
        return text + "]}";
    };
    write_file(folder() / "library.json", catalogue(-1));
    {
        Library library;
        ASSERT_EQ(library.channels().size(), 20000u);
        EXPECT_EQ(library.channels()[0].name(), "C0");
        EXPECT_EQ(library.channels()[19999].name(), "C19999");
        Channel fresh;
        fresh.name = "C12345";
        fresh.url = "u";
        EXPECT_EQ(library.channels()[12345].id_text(), fresh.id());
    }
    write_file(folder() / "library.json", catalogue(15000));
    Library library;
    EXPECT_TRUE(library.channels().empty());
    EXPECT_EQ(library.playlist_name, "Grande");
}

TEST(Library, ALargeCatalogueReadsTheSameWhateverItsTextsAndLayout)
{
    // Several megabytes, so that it is read on several threads in many
    // slices; names that look like the end of one record and the start of
    // the next, quotes, brackets and marks of older files everywhere.
    const char *tricks[] = {"", R"( },{\"name\":\"falso\"},{ )", R"(\"]}[{)", "ñ 日本 \\\\"};
    auto catalogue = [&](size_t trick, const std::string &space, const std::string &after) {
        std::string text = R"({"playlist_name": "Grande", "channels": [)";
        for (int i = 0; i < 40000; ++i) {
            text += i ? "," + space : space;
            text += R"({"name": "C)" + std::to_string(i) + tricks[i % 7 ? 0 : trick] +
                    R"(", "url": "http://example.com/)" + std::to_string(i) + R"(")";
            if (i % 1000 == 999)
                text += R"(, "favorite": true, "last_played": )" + std::to_string(i);
            text += "}";
        }
        return text + space + "]" + after + "}";
    };
    const std::vector<std::tuple<size_t, std::string, std::string>> layouts = {
        {0, "", ""},
        {1, "", ""},
        {2, "", ""},
        {3, "", ""},
        {0, "\n  ", "\n"},
        {1, "\n  ", ""},
        {0, "", R"(, "sidebar_width": 300)"},
        {1, "", R"(, "extra": [1, {"a": "]}"}])"},
    };
    for (const auto &[trick, space, after] : layouts) {
        SCOPED_TRACE(std::to_string(trick) + " / " + space + " / " + after);
        write_file(folder() / "library.json", catalogue(trick, space, after));
        Library library;
        ASSERT_EQ(library.channels().size(), 40000u);
        for (int i : {0, 6999, 7000, 12345, 21000, 39999}) {
            Channel expected;
            expected.name = "C" + std::to_string(i) + tricks[i % 7 ? 0 : trick];
            // The file holds the texts as JSON writes them.
            for (size_t at = 0; (at = expected.name.find('\\', at)) != std::string::npos; ++at)
                expected.name.erase(at, 1);
            expected.url = "http://example.com/" + std::to_string(i);
            EXPECT_EQ(library.channels()[i].name(), expected.name);
            EXPECT_EQ(library.channels()[i].id_text(), expected.id());
            EXPECT_EQ(library.is_favorite(i), i % 1000 == 999);
            EXPECT_EQ(library.last_played(i), i % 1000 == 999 ? double(i) : 0.0);
        }
        EXPECT_EQ(library.sidebar_width, after.find("300") != std::string::npos ? 300 : 270);
    }
    // Written back on several threads, the records come out as one writer
    // writes them in order.
    Library library;
    JsonWriter expected;
    expected.begin_array();
    for (Catalog::Index i = 0; i < library.channels().size(); ++i)
        library.channels().write_record(i, expected);
    expected.end_array();
    library.save_catalog();
    std::string written = read_file(library.path);
    EXPECT_NE(written.find(R"("channels":)" + expected.str() + "}"), std::string::npos);
}

TEST(Library, TruncatedFilesOfARealLibraryNeverCrash)
{
    std::string catalogue, state;
    {
        Library library;
        library.replace(make_playlist({"A", "B", "C", "D"}));
        library.toggle_favorite(id_of("B"));
        library.remember_playback_position(id_of("C"), 100, 3600);
        library.remember_group_filter("recent", "Cine");
        library.save_state();
        catalogue = read_file(library.path);
        state = read_file(library.state_path);
    }
    for (size_t cut = 0; cut < catalogue.size(); cut += 7) {
        write_file(folder() / "library.json", catalogue.substr(0, cut));
        Library library;
        EXPECT_TRUE(library.channels().empty());
    }
    write_file(folder() / "library.json", catalogue);
    for (size_t cut = 0; cut < state.size(); cut += 5) {
        write_file(folder() / "state.json", state.substr(0, cut));
        Library library;
        EXPECT_EQ(library.channels().size(), 4u);
        EXPECT_TRUE(library.group_filters.empty());
    }
}

// Makes the data folder refuse new files.  As root, permissions do not stop
// writes, so the temporary file's name is taken by a folder instead.
void make_unwritable(const fs::path &dir)
{
    if (geteuid() != 0) {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
        return;
    }
    fs::create_directories(dir / "state.tmp" / "taken");
    fs::create_directories(dir / "library.tmp" / "taken");
}

void make_writable(const fs::path &dir)
{
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir / "state.tmp");
    fs::remove_all(dir / "library.tmp");
}

TEST(Library, AFailedStateWriteIsToldOnceKeepsTheChangesAndIsRetried)
{
    Library library;
    library.replace(make_playlist({"A", "B"}));
    std::vector<std::string> told;
    library.on_save_failure = [&](const std::string &detail) { told.push_back(detail); };
    const std::string state = read_file(library.state_path);
    make_unwritable(folder());

    const std::string id = id_of("A");
    EXPECT_TRUE(library.toggle_favorite(id));
    library.mark_played(id);
    library.remember_language("en");
    library.remember_download_folders("X", "Y");
    EXPECT_FALSE(library.save_state());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].empty());
    EXPECT_EQ(read_file(library.state_path), state);
    // Nothing was put back: the next write carries every change.
    EXPECT_TRUE(library.is_favorite(0));
    EXPECT_GT(library.last_played(0), 0.0);
    EXPECT_EQ(library.language, "en");
    EXPECT_EQ(library.download_movies_dir, "X");

    make_writable(folder());
    EXPECT_TRUE(library.toggle_favorite(id_of("B")));
    EXPECT_EQ(told.size(), 1u);
    Library reread;
    EXPECT_TRUE(reread.is_favorite(0));
    EXPECT_TRUE(reread.is_favorite(1));
    EXPECT_GT(reread.last_played(0), 0.0);
    EXPECT_EQ(reread.language, "en");
    EXPECT_EQ(reread.download_series_dir, "Y");

    // A new run of failures is told again.
    make_unwritable(folder());
    EXPECT_FALSE(library.save_state());
    EXPECT_EQ(told.size(), 2u);
    make_writable(folder());
}

TEST(Library, AFailedCatalogueWriteReachesTheCallerAndChangesNothing)
{
    Library library;
    library.replace(make_playlist({"A", "B"}));
    const std::string catalogue = read_file(library.path);
    const std::string state = read_file(library.state_path);
    make_unwritable(folder());

    EXPECT_THROW(library.replace(make_playlist({"Z"}), ProviderProfile{{"kind", "xtream"}}),
                 fs::filesystem_error);
    EXPECT_EQ(library.channels().size(), 2u);
    EXPECT_TRUE(library.provider()->empty());

    EXPECT_EQ(read_file(library.path), catalogue);
    EXPECT_EQ(read_file(library.state_path), state);
    fs::permissions(folder(), fs::perms::owner_all);
}

TEST(Library, ReplaceWhoseSecondFileCannotBeMovedKeepsBothFiles)
{
    Library library;
    library.replace(make_playlist({"A", "B"}));
    ASSERT_TRUE(library.toggle_favorite(id_of("A")));
    const std::string catalogue = read_file(library.path);
    const std::string state = read_file(library.state_path);
    // Both texts can be written, but nothing can be moved over a folder.
    fs::remove(library.state_path);
    fs::create_directory(library.state_path);

    EXPECT_THROW(library.replace(make_playlist({"Z"})), fs::filesystem_error);
    EXPECT_EQ(library.channels().size(), 2u);
    EXPECT_EQ(read_file(library.path), catalogue);
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(folder()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"library.json", "state.json"}));

    fs::remove(library.state_path);
    write_file(library.state_path, state);
    Library reread;
    ASSERT_EQ(reread.channels().size(), 2u);
    EXPECT_TRUE(reread.is_favorite(0));
}

// Runs the default main context, where background replacements end, until
// `done` or ten seconds pass.
bool iterate_until(const std::function<bool()> &done)
{
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

std::vector<std::string> files_in(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> BOTH_FILES{"library.json", "state.json"};

TEST(Library, BackgroundReplacementsAreTakenInOrderWithTheMarksOfTheirMoment)
{
    Library library;
    library.replace(make_playlist({"A", "B"}));
    ASSERT_TRUE(library.toggle_favorite(id_of("A")));
    std::vector<std::string> ended;
    auto done = [&](std::string name) {
        return [&ended, name](std::optional<std::string> failure) {
            ended.push_back(failure ? *failure : name);
        };
    };
    library.replace_in_background(make_playlist({"A", "B", "C"}), std::nullopt, done("first"));
    library.replace_in_background(make_playlist({"B", "D"}), ProviderProfile{{"kind", "xtream"}},
                                  done("second"));
    // Until stored, the previous catalogue is the one shown and marked.
    EXPECT_TRUE(library.replacing());
    EXPECT_EQ(library.channels().size(), 2u);
    ASSERT_TRUE(library.toggle_favorite(id_of("B")));

    ASSERT_TRUE(iterate_until([&] { return ended.size() == 2; }));
    EXPECT_EQ(ended, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(library.replacing());
    ASSERT_EQ(library.channels().size(), 2u);
    EXPECT_EQ(library.channels()[1].id_text(), id_of("D"));
    EXPECT_TRUE(library.is_favorite(0)) << "marked while the first one was being stored";
    EXPECT_EQ(library.provider()->at("kind"), "xtream");
    EXPECT_EQ(files_in(folder()), BOTH_FILES);

    Library again;
    ASSERT_EQ(again.channels().size(), 2u);
    EXPECT_TRUE(again.is_favorite(0));
    EXPECT_FALSE(again.is_favorite(1));
    EXPECT_EQ(again.provider()->at("kind"), "xtream");
}

TEST(Library, PendingReplacementsAreTakenWhenTheLibraryGoes)
{
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i)
        names.push_back("Película " + std::to_string(i));
    int ended = 0;
    {
        Library library;
        library.replace(make_playlist({"Película 7", "B"}));
        ASSERT_TRUE(library.toggle_favorite(id_of("Película 7")));
        auto count = [&](std::optional<std::string> failure) {
            EXPECT_FALSE(failure) << *failure;
            ++ended;
        };
        library.replace_in_background(make_playlist({"X"}), std::nullopt, count);
        library.replace_in_background(make_playlist(names), std::nullopt, count);
        // No main loop runs: teardown alone must finish both.
    }
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(files_in(folder()), BOTH_FILES);
    Library again;
    ASSERT_EQ(again.channels().size(), names.size());
    // The favourite waited aside through the catalogue in between.
    EXPECT_TRUE(again.is_favorite(7));
    EXPECT_TRUE(again.absent_marks().empty());
}

TEST(Library, AFailedBackgroundReplacementIsReportedAndKeepsTheCatalogue)
{
    // The catalogue file cannot be written (on the worker), or the state
    // file cannot be moved in place (on the main loop).
    const std::vector<std::pair<std::string, std::function<void(Library &)>>> breakages{
        {"unwritable folder", [](Library &) { make_unwritable(folder()); }},
        {"state file taken by a folder",
         [](Library &library) {
             fs::remove(library.state_path);
             fs::create_directory(library.state_path);
         }},
    };
    for (const auto &[name, breakage] : breakages) {
        fs::remove_all(folder());
        Library library;
        library.replace(make_playlist({"A", "B"}));
        const std::string catalogue = read_file(library.path);
        breakage(library);
        const std::vector<std::string> files = files_in(folder());

        std::optional<std::optional<std::string>> ended;
        library.replace_in_background(make_playlist({"Z"}), ProviderProfile{{"kind", "xtream"}},
                                      [&](std::optional<std::string> failure) { ended = failure; });
        ASSERT_TRUE(iterate_until([&] { return ended.has_value(); })) << name;
        EXPECT_TRUE(ended->has_value()) << name;
        EXPECT_EQ(library.channels().size(), 2u) << name;
        EXPECT_TRUE(library.provider()->empty()) << name;
        EXPECT_EQ(read_file(library.path), catalogue) << name;
        EXPECT_EQ(files_in(folder()), files) << name;
        fs::permissions(folder(), fs::perms::owner_all);
    }
}

// Whether the library read back holds `names` (and perhaps `extra`) with
// the favourites of `favourites`.
::testing::AssertionResult holds_catalogue(const Library &library,
                                           const std::vector<std::string> &names,
                                           const std::vector<std::string> &favourites)
{
    const Catalog &catalog = library.channels();
    if (catalog.size() < names.size())
        return ::testing::AssertionFailure() << catalog.size() << " entries read";
    for (const std::string &name : favourites) {
        bool marked = false;
        for (Catalog::Index i = 0; i < catalog.size(); ++i)
            if (catalog[i].id_text() == id_of(name))
                marked = library.is_favorite(i);
        if (!marked)
            return ::testing::AssertionFailure() << name << " is no longer a favourite";
    }
    return ::testing::AssertionSuccess();
}

TEST(Library, AMissingOrDamagedCatalogueReadsItsPreviousVersion)
{
    {
        Library library;
        library.replace(make_playlist({"A", "B", "C"}));
        ASSERT_TRUE(library.toggle_favorite(id_of("B")));
    }
    const fs::path catalogue = folder() / "library.json";
    const fs::path previous = folder() / "library.json.previous";
    const std::string text = read_file(catalogue);
    for (const std::string damage : {"", "{\"channels\": [{\"name\": \"A\""}) {
        SCOPED_TRACE(damage.empty() ? "missing" : "damaged");
        fs::remove(catalogue);
        if (!damage.empty())
            write_file(catalogue, damage);
        write_file(previous, text);
        Library library;
        EXPECT_EQ(library.playlist_name, "Lista");
        EXPECT_TRUE(holds_catalogue(library, {"A", "B", "C"}, {"B"}));
        // The next state written keeps the favourite.
        library.save_state();
        EXPECT_NE(read_file(library.state_path).find(id_of("B")), std::string::npos);
    }
    // A whole library.json wins over a previous version left beside it.
    write_file(previous, "{}");
    write_file(catalogue, text);
    Library library;
    EXPECT_EQ(library.channels().size(), 3u);
}

// A process that replaces the catalogue and writes the state over and over
// is killed at random moments: each time a whole catalogue is there to read
// back, with its favourites.
TEST(Library, KillsDuringSavesNeverLoseTheCatalogueOrItsFavourites)
{
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i)
        names.push_back("Canal " + std::to_string(i));
    std::vector<std::string> more = names;
    more.push_back("A ratos");
    const std::vector<std::string> favourites = {"Canal 7", "Canal 250"};
    {
        Library library;
        library.replace(make_playlist(names));
        for (const std::string &name : favourites)
            ASSERT_TRUE(library.toggle_favorite(id_of(name)));
    }
    const fs::path catalogue = folder() / "library.json";
    const fs::path previous = folder() / "library.json.previous";
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 15000);
    int kills = 0, mid_replace = 0, saves_done = 0, aimed = 0;
    // Every other kill is aimed: it follows the moment the previous
    // catalogue gets its second name, the start of a replacement.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    auto drain = [&] {
        alignas(inotify_event) char events[4096];
        bool seen = false;
        for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
            for (char *at = events; at < events + n;) {
                auto *event = reinterpret_cast<inotify_event *>(at);
                if (event->len && std::string_view(event->name) == "library.json.previous")
                    seen = true;
                at += sizeof(inotify_event) + event->len;
            }
        return seen;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        // The child counts its finished saves in a pipe, so that the kills
        // are known to fall among saves rather than before the first.
        int counter[2];
        ASSERT_EQ(pipe(counter), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(counter[0]);
            try {
                Library library;
                for (int i = 0;; ++i) {
                    library.replace(make_playlist(i % 2 ? more : names));
                    library.save_state();
                    if (i % 3 == 0)
                        library.save_catalog();
                    char done = 1;
                    if (write(counter[1], &done, 1) != 1)
                        break;
                }
            } catch (...) {
            }
            _exit(1);
        }
        close(counter[1]);
        if (round % 2) {
            ++aimed;
            pollfd ready{watch, POLLIN, 0};
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (std::chrono::steady_clock::now() < until && poll(&ready, 1, 20) >= 0)
                if (drain())
                    break;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        char buffer[256];
        for (ssize_t n; (n = read(counter[0], buffer, sizeof buffer)) > 0;)
            saves_done += int(n);
        close(counter[0]);
        drain();
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process stopped by itself";
        ++kills;
        if (fs::exists(previous))
            ++mid_replace;
        // The previous version is only a way back: library.json itself is
        // never missing.
        ASSERT_TRUE(fs::exists(catalogue)) << "library.json is missing";
        Library library;
        ASSERT_TRUE(holds_catalogue(library, names, favourites));
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(watch);
    std::printf("kill loop: %d kills (%d aimed at a replacement's start), %d during a "
                "replacement (previous catalogue present), %d saves finished between them, "
                "%.1f s\n",
                kills, aimed, mid_replace, saves_done, seconds);
}

TEST(Library, AFolderThatCannotBeCreatedIsAnError)
{
    write_file(test::test_root() / "tmp" / "plain", "x");
    Library library(test::test_root() / "tmp" / "plain" / "orvalis");
    EXPECT_FALSE(library.save_state());
    EXPECT_THROW(library.save_catalog(), fs::filesystem_error);
}

TEST(Library, ProviderReadersKeepTheirCopyWhileItIsReplaced)
{
    Library library;
    library.set_provider({{"server", "http://a"}});
    std::shared_ptr<const ProviderProfile> held = library.provider();
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            auto profile = library.provider();
            ASSERT_EQ(profile->size(), 1u);
        }
    });
    for (int i = 0; i < 2000; ++i)
        library.set_provider({{"server", "http://" + std::to_string(i)}});
    reader.join();
    EXPECT_EQ(held->at("server"), "http://a");
}

} // namespace
