// What the downloads page writes about a download: display paths, time
// left, status lines and the page subtitle.
#include <gtest/gtest.h>

#include "base/language.h"
#include "downloads/download_texts.h"

using namespace orvalis;

namespace {

// Sets only what the texts depend on. With a total of 0 they leave out the percentage and the full
// size.
DownloadItem item(std::string status, int64_t done = 0, int64_t total = 0, double speed = 0)
{
    DownloadItem it;
    it.id = "a";
    it.title = "Título";
    it.status = std::move(status);
    it.downloaded_bytes = done;
    it.total_bytes = total;
    it.speed = speed;
    return it;
}

class DownloadTexts : public ::testing::Test
{
  protected:
    // The expected texts are Spanish, so the language is set before each test instead of being
    // inherited from whichever ran earlier.
    void SetUp() override { set_language("es"); }
};

// The home folder is passed with a trailing slash, yet the bare "/home/ana" must become "~".
// "/home/anabel" starts with the same letters but is another folder, so comparing prefixes alone
// would shorten it wrongly. With `windows` set the path stays whole.
TEST_F(DownloadTexts, DisplayPathAbbreviatesOnlyTheHomeFolder)
{
    struct Case {
        const char *path;
        bool windows;
        const char *shown;
    } cases[] = {
        {"/home/ana/Vídeos", false, "~/Vídeos"},        {"/home/ana", false, "~"},
        {"/home/anabel", false, "/home/anabel"},        {"/srv/media", false, "/srv/media"},
        {"/home/ana/Vídeos", true, "/home/ana/Vídeos"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_display_path(c.path, "/home/ana/", c.windows), c.shown) << c.path;
}

// 3599 s is 59.98 minutes and shows 59; 3900 s is 3600 + 300, hence 1 h 5 min. Zero minutes after
// the hours are left out, and a negative estimate reads like one under a minute.
TEST_F(DownloadTexts, TimeLeftRoundsDownToWholeMinutes)
{
    struct Case {
        double seconds;
        const char *text;
    } cases[] = {{-5, "menos de 1 min"}, {59.9, "menos de 1 min"}, {60, "1 min"}, {3599, "59 min"},
                 {3600, "1 h"},          {3900, "1 h 5 min"}};
    for (const auto &c : cases)
        EXPECT_EQ(time_left_text(c.seconds), c.text) << c.seconds;
}

TEST_F(DownloadTexts, StatusLineForEachState)
{
    auto failed = item("error");
    failed.code = "ORV-D401";
    failed.message = "El disco está lleno.";
    auto gone_import = item("missing");
    gone_import.imported = true;
    // In the first case 512 KB of 1 MB is 50 %, and the other 512 KB at 1 MB/s takes half a
    // second, so less than a minute is left.
    struct Case {
        DownloadItem item;
        bool suspended;
        std::string text;
    } cases[] = {
        {item("running", 512 * 1024, 1024 * 1024, 1024 * 1024), false,
         "50 % · 512 KB de 1,0 MB · 1,0 MB/s · faltan menos de 1 min"},
        {item("running", 2048, 0, 0), false, "2 KB descargados"},
        {item("queued"), false, "En cola"},
        {item("queued"), true, "En espera mientras se reproduce"},
        {item("paused", 1024, 4096), false, "En pausa · 1 KB de 4 KB"},
        {item("paused", 1024, 0), false, "En pausa · 1 KB"},
        {failed, false, "ORV-D401 · El disco está lleno."},
        {gone_import, false, "El archivo ya no está donde estaba."},
        {item("missing"), false, "El archivo ya no está en la carpeta"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(download_status_text(c.item, c.suspended), c.text) << c.item.status;
}

TEST_F(DownloadTexts, SubtitleCountsRunningAndOfflineItems)
{
    EXPECT_EQ(downloads_subtitle({}), "Nada descargado todavía");
    EXPECT_EQ(downloads_subtitle({item("running"), item("queued"), item("done")}),
              "2 en curso · 1 disponible sin conexión");
    EXPECT_EQ(downloads_subtitle({item("done"), item("done")}), "2 disponibles sin conexión");
    // Neither item is in progress or done, so the subtitle falls back to a plain count.
    EXPECT_EQ(downloads_subtitle({item("paused"), item("error")}), "2 elementos");
    EXPECT_EQ(downloads_badge_tooltip(0), "");
    EXPECT_EQ(downloads_badge_tooltip(2), "2 descargas en curso");
}

} // namespace
