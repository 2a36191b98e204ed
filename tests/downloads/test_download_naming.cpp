/*
 * Checks how catalog entries and local files get their titles, file stems, folders and ids.
 * request_for() turns an entry into a download request or refuses it, download_stem() and
 * download_folder() make path pieces from that request, and local_details() goes the other way,
 * from a file name back to title and season. Nearly all cases pass plain values in and compare
 * what comes out. The exceptions are the language, which is shared by the whole process and is set
 * before refusals are compared, and the default folder, which depends on the environment and the
 * disk.
 */
#include <cstdlib>
#include <fstream>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/language.h"
#include "catalog/channel.h"
#include "downloads/download_error.h"
#include "downloads/download_naming.h"
#include "state/paths.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;

namespace {

Channel entry(std::string name, std::string url, std::string kind, std::string group = "",
              std::string number = "", std::string release = "")
{
    Channel channel;
    channel.name = std::move(name);
    channel.url = std::move(url);
    channel.content_type = std::move(kind);
    channel.group = std::move(group);
    channel.number = std::move(number);
    channel.release_date = std::move(release);
    return channel;
}

// Returns "" when the entry is accepted, so a missing refusal fails the comparison. The request
// itself is dropped.
std::string refusal(const Channel &channel)
{
    try {
        request_for(channel);
    } catch (const DownloadError &error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(DownloadNaming, SanitizeName)
{
    set_language("es");
    // Cut at 120 characters this leaves 118 a's plus " .", and the trailing space and dot then go
    // too. It shows that trimming happens after the cut, since a name must not end in either.
    std::string long_title = std::string(118, 'a') + " .b" + std::string(80, 'c');
    // Forbidden punctuation turns into a space and runs of spaces shrink to one, while control
    // characters vanish: "a\tb" gives "ab". Windows device names get an underscore before the
    // extension, in any letter case and with a superscript digit as well, but only when they are
    // the whole stem, so "Con Air" is untouched.
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"a:b*c?", "a b c"},
        {"...", "Sin título"},
        {"   ", "Sin título"},
        {"\x01\x02\x7f", "Sin título"},
        {"CON", "CON_"},
        {"CON.mkv", "CON_.mkv"},
        {"nul", "nul_"},
        {"lpt¹.mkv", "lpt¹_.mkv"},
        {"Con Air (1997)", "Con Air (1997)"},
        {"  Título  con   espacios. ", "Título con espacios"},
        {"a\tb", "ab"},
        {"e\xcc\x81", "\xc3\xa9"}, // decomposed é comes out composed
        {long_title, std::string(118, 'a')},
        {std::string(200, 'x'), std::string(120, 'x')},
        {"a<b>c|d\"e/f\\g", "a b c d e f g"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sanitize_name(c.text), c.expected) << c.text;
    // The second argument replaces the usual fallback when nothing usable is left.
    EXPECT_EQ(sanitize_name("???", "Serie"), "Serie");
}

TEST(DownloadNaming, FitStemKeepsTheEpisodeMarker)
{
    std::string series(40, 's');
    // 40 + 10 + 30 = 80 characters. For 60, the series gives up 20 and keeps 20. For 30, it stops
    // at its minimum of 12; the marker with its separators takes 10, which leaves 8 for the
    // episode title.
    std::string stem = series + " S01E02 - " + std::string(30, 't');
    // Enough room: the series gives way first.
    std::string fitted = fit_stem(stem, 60);
    EXPECT_EQ(fitted, std::string(20, 's') + " S01E02 - " + std::string(30, 't'));
    EXPECT_EQ(g_utf8_strlen(fitted.c_str(), -1), 60);
    // Too little: 12 characters of series stay, the episode title is cut.
    fitted = fit_stem(stem, 30);
    EXPECT_EQ(fitted, std::string(12, 's') + " S01E02 - " + std::string(8, 't'));
    // No marker: cut at the end, trailing dots and hyphens stripped.
    EXPECT_EQ(fit_stem(std::string(23, 'a') + "-.bbbbbbbbbb", 10), std::string(23, 'a'));
    EXPECT_EQ(fit_stem(std::string(22, 'a') + " -.bbbbbbbbbb", 24), std::string(22, 'a'));
    // Short stems are untouched, and the room never falls below 24.
    EXPECT_EQ(fit_stem("Corto", 5), "Corto");
    EXPECT_EQ(fit_stem(std::string(30, 'z'), 1), std::string(24, 'z'));
}

TEST(DownloadNaming, RequestForMovies)
{
    auto movie =
        entry("  Película ", "http://h/movie/u/p/12.MKV?x=1", "movie", "", "", "2019-05-01");
    DownloadRequest request = request_for(movie);
    EXPECT_EQ(request.id, movie.id());
    EXPECT_EQ(request.title, "Película");
    EXPECT_EQ(request.extension, "mkv");
    EXPECT_EQ(request.kind, "movie");
    EXPECT_EQ(request.filename, "Película (2019)");
    EXPECT_EQ(request.source, movie.url);
    // 1850 is outside the accepted years, so no year is added to the name.
    EXPECT_EQ(request_for(entry("Película", "http://h/a.mp4", "movie", "", "", "1850")).filename,
              "Película");
    // %2E is a percent-encoded dot; it must be decoded before the extension is looked for.
    EXPECT_EQ(request_for(entry("", "http://h/a%2Emp4", "movie")).filename, "Sin título");
    EXPECT_EQ(request_for(entry("X", "xtream://movie/12.webm", "movie")).extension, "webm");
}

TEST(DownloadNaming, RequestForRefusals)
{
    set_language("es");
    EXPECT_EQ(refusal(entry("A", "http://h/a.mp4", "live")),
              "Los canales en vivo no se pueden descargar.");
    EXPECT_EQ(refusal(entry("A", "http://h/a.mp4", "series")),
              "Elige un episodio para descargarlo.");
    EXPECT_EQ(refusal(entry("A", "http://h/a.mp4", "radio")),
              "Este contenido no se puede descargar.");
    // The extension must be an allowed one and belong to the last part of the path. A playlist, a
    // path without a dot, the dot in a host name and ".mp4" on a middle folder all fail that.
    for (const char *url :
         {"http://h/a.m3u8", "http://h/movie", "http://h.example/", "http://h/a.mp4/x"})
        EXPECT_EQ(refusal(entry("A", url, "movie")),
                  "Esta emisión no se puede descargar porque no es un archivo de vídeo.")
            << url;
}

TEST(DownloadNaming, RequestForEpisodes)
{
    Channel series = entry("Los Vecinos", "", "series");
    // The marker is built from the group and number, not from the title: "1x03" in "Temporada 10"
    // with number 115 gives S10E115. Without a number, or with a group such as "Especiales" that
    // names no season, there is no marker. An empty group counts as season 1. The series name and
    // any marker at the start of the title are removed, so they do not appear twice.
    struct Case {
        std::string title, group, number, stem, season;
    } cases[] = {
        {"Los Vecinos - S01E03 - La mudanza", "Temporada 1", "3", "Los Vecinos S01E03 - La mudanza",
         "Temporada 1"},
        {"Los Vecinos - S01E03 - La mudanza", "Temporada 1", "",
         "Los Vecinos - S01E03 - La mudanza", "Temporada 1"},
        {"Los Vecinos", "Temporada 1", "3", "Los Vecinos S01E03", "Temporada 1"},
        {"los vecinos: 1x03 | Piloto", "Temporada 10", "115", "Los Vecinos S10E115 - Piloto",
         "Temporada 10"},
        {"Otra cosa", "", "2", "Los Vecinos S01E02 - Otra cosa", "Temporada 1"},
        {"Los Vecinos", "Especiales", "4", "Los Vecinos - Los Vecinos", "Especiales"},
    };
    for (const Case &c : cases) {
        auto episode = entry(c.title, "http://h/series/1.mkv", "episode", c.group, c.number);
        DownloadRequest request = request_for(episode, &series);
        EXPECT_EQ(request.filename, c.stem) << c.title;
        EXPECT_EQ(request.season, c.season);
        EXPECT_EQ(request.series, "Los Vecinos");
        EXPECT_EQ(request.kind, "episode");
    }
    // Without a series entry, "Serie" takes its place; "T2" is read as season 2.
    auto orphan = entry("Capítulo", "http://h/1.mp4", "episode", "T2", "1");
    EXPECT_EQ(request_for(orphan).filename, "Serie S02E01 - Capítulo");
    // "Sol" begins "Soldados" but ends inside the word, so it must not be stripped as a series
    // name.
    EXPECT_EQ(episode_own_title("Soldados", "Sol", true), "Soldados");
}

TEST(DownloadNaming, ReleaseYear)
{
    EXPECT_EQ(release_year("2019-05-01"), "2019");
    // Four digits inside a longer number do not count: 12019 is passed over and 1999 found. The
    // last year accepted is 2100, which is why 2101 is skipped below.
    EXPECT_EQ(release_year("12019 1999"), "1999");
    EXPECT_EQ(release_year("1850"), "");
    EXPECT_EQ(release_year("2101 o 2100"), "2100");
    EXPECT_EQ(release_year(""), "");
}

TEST(DownloadNaming, Folders)
{
    DownloadLayout layout{"/r", true, "Películas", "Series"};
    DownloadRequest movie{"1", "T", "s", "mkv", "movie", "", "", "T"};
    // The slash in the series name must become a space, or it would create two nested folders. The
    // empty season falls back to "Temporada 1".
    DownloadRequest episode{"2", "T", "s", "mkv", "episode", "A/B", "", "A S01E01"};
    EXPECT_EQ(download_folder(layout, movie), fs::path("/r/Orvalis/Películas"));
    EXPECT_EQ(download_folder(layout, episode), fs::path("/r/Orvalis/Series/A B/Temporada 1"));
    // Without organizing, files go straight into the root, with no folder for the application or
    // the series.
    layout.organize = false;
    EXPECT_EQ(download_folder(layout, episode), fs::path("/r"));
    // An empty filename makes the stem come from the cleaned title.
    EXPECT_EQ(download_stem("/r", {"3", "a:b", "s", "mp4", "movie", "", "", ""}), "a b");
}

TEST(DownloadNaming, LongTitlesFitTheFileSystemsBytes)
{
    auto repeat = [](const std::string &piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i)
            text += piece;
        return text;
    };
    // What may still be added to a stem: a number against duplicates, the extension and the
    // partial suffix. That is 24 bytes, so of the 255 a file name may have, 231 remain. Limiting
    // characters is not enough: 120 "Ж" at two bytes each already take 240.
    const std::string tail = " (9999).mkv.orvalis-part";
    struct Case {
        std::string name;
        std::string series; // empty for a movie
        std::string kept;   // what the stem keeps whole
    } cases[] = {
        {repeat("Ж", 200), "", repeat("Ж", 50)},
        {repeat("Война и мир ", 20), "", "Война и мир Война и мир"},
        {repeat("千と千尋の神隠し", 30), "", "千と千尋の神隠し千と千尋の神隠し"},
        {repeat("🎬", 150), "", repeat("🎬", 20)},
        {repeat("한국어 제목 ", 10), repeat("시리즈 ", 10), "S01E02 - 한국어 제목"},
        {repeat("エピソードのタイトル", 5), repeat("長い長いシリーズ", 5), "S01E02 - エピソード"},
        {"Uno", repeat("Очень длинный сериал ", 10), ""}, // the series folder is cut too
        {"Uno", repeat("長い長いシリーズ", 30), ""},
        {repeat("a", 110), "", repeat("a", 110)},
    };
    DownloadLayout layout{"/r", true, "Películas", "Series"};
    for (const Case &c : cases) {
        Channel series = entry(c.series, "", "series");
        Channel item = c.series.empty()
                           ? entry(c.name, "http://x/a.mkv", "movie")
                           : entry(c.name, "http://x/a.mkv", "episode", "Temporada 1", "2");
        DownloadRequest request = request_for(item, c.series.empty() ? nullptr : &series);
        std::string stem = download_stem("/r", request);
        EXPECT_LE(stem.size() + tail.size(), 255u) << c.name;
        // A cut in the middle of a multi-byte character would leave invalid UTF-8.
        EXPECT_TRUE(g_utf8_validate(stem.c_str(), gssize(stem.size()), nullptr)) << stem;
        // An empty `kept` is found in any stem, so those rows test the sizes only.
        EXPECT_NE(stem.find(c.kept), std::string::npos) << stem;
        // Going through a path yields its components one by one, and the limit applies to each of
        // them.
        for (const auto &part : download_folder(layout, request))
            EXPECT_LE(part.string().size(), 255u) << c.series;
    }
    // A name that fits is left alone.
    EXPECT_EQ(download_stem("/r", request_for(entry(repeat("Ж", 110), "http://x/a.mkv", "movie"))),
              repeat("Ж", 110));
}

TEST(DownloadNaming, LocalFiles)
{
    // Dots become spaces and the technical tags from "1080p" on are dropped, while the year stays.
    LocalDetails movie = local_details("/v/The.Movie.2019.1080p.WEB-DL.x264.mkv");
    EXPECT_EQ(movie.title, "The Movie 2019");
    EXPECT_EQ(movie.kind, "movie");
    LocalDetails episode = local_details("/v/Serie_S1E2_Titulo.mkv");
    EXPECT_EQ(episode.title, "Titulo");
    EXPECT_EQ(episode.kind, "episode");
    EXPECT_EQ(episode.series, "Serie");
    EXPECT_EQ(episode.season, "S01E02");
    // What request_for writes reads back the same.
    LocalDetails back = local_details("/v/Los Vecinos S01E03 - La mudanza.mkv");
    EXPECT_EQ(back.series, "Los Vecinos");
    EXPECT_EQ(back.title, "La mudanza");
    EXPECT_EQ(back.season, "S01E03");
    // With no text after the marker, the marker itself serves as the title. Likewise a name that
    // cleaning would empty, as below, is kept whole.
    EXPECT_EQ(local_details("/v/Show S02E10.mp4").title, "S02E10");
    EXPECT_EQ(local_details("/v/[1080p].mkv").title, "[1080p]");
    EXPECT_EQ(clean_title("Film (HDR) [ ] - "), "Film");

    std::string id = local_id("/v/a.mkv");
    EXPECT_EQ(id, local_id("/v/a.mkv"));
    EXPECT_EQ(id.rfind("local-", 0), 0u);
    EXPECT_EQ(id.size(), 6u + 16u);
    EXPECT_NE(id, local_id("/v/b.mkv"));
    // Two separate lists: an extension can be playable without being allowed.
    EXPECT_TRUE(is_playable_extension("m2ts"));
    EXPECT_FALSE(is_allowed_extension("m2ts"));
}

TEST(DownloadNaming, FormatSize)
{
    set_language("en");
    EXPECT_EQ(format_size(0), "0 B");
    EXPECT_EQ(format_size(-5), "0 B");
    EXPECT_EQ(format_size(1023), "1023 B");
    // Kilobytes are rounded to whole numbers: 1536 / 1024 = 1.5 gives 2. One megabyte shows a
    // decimal, 150 do not.
    EXPECT_EQ(format_size(1536), "2 KB");
    EXPECT_EQ(format_size(1048576), "1.0 MB");
    EXPECT_EQ(format_size(157286400), "150 MB");
    // TB is the largest unit, so the number grows past 1024 instead of moving on.
    EXPECT_EQ(format_size(1024.0 * 1024 * 1024 * 1024 * 2048), "2048 TB");
    set_language("es");
    EXPECT_EQ(format_size(1048576), "1,0 MB");
}

// Goes from the weakest source to the strongest: the home folder, an existing Downloads folder in
// it, the user-dirs.dirs file, and last the environment variable, which wins over the file.
TEST(DownloadNaming, DefaultDownloadDir)
{
    fs::path home = test::test_root() / "home";
    fs::path config = test::test_root() / "config";
    unsetenv("XDG_DOWNLOAD_DIR");
    EXPECT_EQ(default_download_dir(), home);
    fs::create_directories(home / "Downloads");
    EXPECT_EQ(default_download_dir(), home / "Downloads");

    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. The empty value must be skipped in favour of the later line. "Descargas" is never
    // created, so a configured folder need not exist.
    std::ofstream(config / "user-dirs.dirs") << "# comment\n"
                                                "XDG_DOWNLOAD_DIR=\"\"\n"
                                                " XDG_DOWNLOAD_DIR = \"$HOME/Descargas\"\n";
    EXPECT_EQ(default_download_dir(), home / "Descargas");
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"~/Bajadas\"\n";
    EXPECT_EQ(default_download_dir(), home / "Bajadas");

    setenv("ORVALIS_TEST_PLACE", "/srv/media", 1);
    // Surrounding spaces are trimmed and ${...} is expanded from the environment.
    setenv("XDG_DOWNLOAD_DIR", "  ${ORVALIS_TEST_PLACE}/in  ", 1);
    EXPECT_EQ(default_download_dir(), fs::path("/srv/media/in"));
    setenv("XDG_DOWNLOAD_DIR", "~/x", 1);
    EXPECT_EQ(default_download_dir(), home / "x");
    // The environment belongs to the whole process; left set, the variable would reach later
    // tests.
    unsetenv("XDG_DOWNLOAD_DIR");
}
