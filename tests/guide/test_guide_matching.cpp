// Pure decisions around the guide: which guide channel shows a catalogue
// entry, which guide addresses a playlist's header names, and when to
// refresh.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/playlist_guide_addresses.h"
#include "guide/guide_matcher.h"
#include "guide/guide_refresh_policy.h"
#include "guide/guide_source.h"
#include "tests/support/temp_env.h"

namespace orvalis {
namespace {

// The id decides first and the name is looked at only when the id finds no channel. "La1.es" with
// the name "anything" gives 1, while "unknown.id" with "TVE 1" reaches the same channel through
// its second display name.
TEST(GuideMatcher, MatchesByIdThenByFoldedName)
{
    // The order matters: channels 3 and 4 fold to the same name, and "cuatro" must give 3. Channel
    // 5 has two names in different scripts, and either one must lead to key 5.
    std::vector<GuideChannel> channels = {
        {1, "La1.es", {"La 1", "TVE 1"}},
        {2, "antena3.es", {"Antena 3 HD"}},
        {3, "Cuatro.es", {"Cuatro"}},
        {4, "cuatro-copy", {"CUATRO"}}, // the same name again: the first wins
        {5, "Ελληνικό", {"ΕΡΤ1", "Télé Ñandú"}},
        {6, "", {"+++"}}, // a name that folds to nothing matches nothing
    };
    GuideMatcher matcher(channels);
    struct Case {
        const char *tvg_id, *name;
        // The key expected, with 0 for no match, so no channel in the list may have 0 as its key.
        int64_t key;
    } cases[] = {
        {"La1.es", "anything", 1},
        {"  La1.es ", "anything", 1},   // blanks around the id
        {"la1.es", "nothing alike", 0}, // ids compare exactly
        {"unknown.id", "TVE 1", 1},     // an unknown id falls back to the name
        {"", "antena 3 hd", 2},         // case
        {"", "Antena-3 (HD)", 2},       // punctuation
        {"", "Antena 3", 0},            // the whole name, not a part of it
        {"", "cuatro", 3},
        {"", "ερτ1", 5},       // other scripts fold too
        {"", "tele nandu", 5}, // accents
        {"", "", 0},
        {"", "+++", 0},
        {"Ελληνικό", "", 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(matcher.match(c.tvg_id, c.name), c.key) << c.tvg_id << " / " << c.name;
    // One entry found by id, one by name and one not at all. The answer goes by position, so the
    // entry without a channel keeps its place with a 0 instead of being left out.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"antena3.es", "x"}, {"", "Cuatro"}, {"none", "none"}};
    EXPECT_EQ(matcher.match_all(entries), (std::vector<int64_t>{2, 3, 0}));
}

TEST(PlaylistGuideAddresses, ReadsTheHeaderLine)
{
    using List = std::vector<std::string>;
    // An address counts only in a line that begins with #EXTM3U, in either case and with or
    // without a byte order mark, and only under x-tvg-url or url-tvg. Commas part several
    // addresses, a repeated one is kept once at its first place, and ftp, file and relative ones
    // are dropped. An unquoted value ends at the blank before the next attribute.
    struct Case {
        std::string line;
        List addresses;
    } cases[] = {
        {R"(#EXTM3U x-tvg-url="https://iptvx.one/epg/epg.xml.gz")",
         {"https://iptvx.one/epg/epg.xml.gz"}},
        {R"(#EXTM3U url-tvg="http://a.example/epg.xml" tvg-shift="2")",
         {"http://a.example/epg.xml"}},
        {R"(#EXTM3U x-tvg-url="http://a/1.xml, http://b/2.xml.gz,http://a/1.xml")",
         {"http://a/1.xml", "http://b/2.xml.gz"}},
        {R"(#EXTM3U X-TVG-URL=http://a/1.xml,http://b/2.xml catchup="x")",
         {"http://a/1.xml", "http://b/2.xml"}},
        {R"(#EXTM3U x-tvg-url="http://a/1.xml" url-tvg="http://b/2.xml")",
         {"http://a/1.xml", "http://b/2.xml"}},
        {"\xEF\xBB\xBF#extm3u url-tvg='https://c/3.xml'\r\n", {"https://c/3.xml"}},
        {R"(#EXTM3U x-tvg-url="ftp://a/1.xml,epg.xml,file:///etc/passwd")", {}},
        {R"(#EXTM3U x-tvg-url="")", {}},
        {R"(#EXTM3U tvg-url="http://a/1.xml")", {}},
        {"#EXTM3U", {}},
        {R"(#EXTINF:-1 x-tvg-url="http://a/1.xml",Name)", {}},
        {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(playlist_guide_addresses(c.line), c.addresses) << c.line;

    // The header lines of real playlists.
    std::string fixtures = std::string(ORVALIS_FIXTURES_DIR) + "/m3u/";
    // The whole playlist is handed over here, not its first line alone, so nothing from the
    // entries below the header may turn up in the list.
    EXPECT_EQ(playlist_guide_addresses(
                  test::read_file(fixtures + "iptv-org-ru-2019-08-07-x-tvg-url.m3u")),
              List{"https://iptvx.one/epg/epg.xml.gz"});
    EXPECT_EQ(playlist_guide_addresses(test::read_file(fixtures + "edge/iptv-parser-sample.m3u")),
              List{"https://example.com/epg.xml"});
    EXPECT_EQ(playlist_guide_addresses(
                  test::read_file(fixtures + "edge/iptv-playlist-parser-duplicate.m3u")),
              List{"http://195.154.221.171/epg/guidealbania.xml.gz"});
    EXPECT_EQ(playlist_guide_addresses(test::read_file(fixtures + "edge/made-utf8-bom-crlf.m3u")),
              List{});
}

TEST(GuideRefreshPolicy, RefreshesOldOrOtherGuidesAndReportsAFailureOnce)
{
    // A fixed moment handed to every call, so the test depends on no real clock.
    const int64_t now = 1'700'000'000;
    const std::string sources = "fingerprint";
    // An hour old and from the same sources: the one stored guide here that needs no refresh. The
    // three after it are copies with one field changed, so each shows a single reason to refresh.
    GuideInfo fresh;
    fresh.fetched_at = now - 3600;
    fresh.sources = sources;
    GuideInfo old = fresh;
    old.fetched_at = now - 12 * 3600;
    GuideInfo other = fresh;
    other.sources = "other";
    // Fetched a day in the future, so its age is negative. A plain test for "older than" would
    // leave such a guide alone until the clock caught up with it.
    GuideInfo ahead = fresh;
    ahead.fetched_at = now + 86400; // the clock was set back

    GuideRefreshPolicy policy;
    EXPECT_FALSE(policy.due(now, "", std::nullopt));
    EXPECT_TRUE(policy.due(now, sources, std::nullopt));
    EXPECT_FALSE(policy.due(now, sources, fresh));
    EXPECT_TRUE(policy.due(now, sources, old));
    EXPECT_TRUE(policy.due(now, sources, other));
    EXPECT_TRUE(policy.due(now, sources, ahead));

    GuideRefresh failed;
    failed.error = "No se pudo descargar la guía de programación: HTTP Error 500";
    // finished() tells whether to report the error, and it also makes due() wait: the old guide
    // that was due above is not due a minute later.
    EXPECT_TRUE(policy.finished(now, sources, failed));
    EXPECT_FALSE(policy.due(now + 60, sources, old));
    EXPECT_FALSE(policy.finished(now + 3600, sources, failed)); // told once
    // The second failure was at now + 3600, so this is 3601 seconds after it and the wait is over.
    EXPECT_TRUE(policy.due(now + 7200 + 1, sources, old));
    // The wait belongs to the sources that failed; with another fingerprint a refresh is due at
    // once.
    EXPECT_TRUE(policy.due(now + 60, "new sources", std::nullopt));

    GuideRefresh cancelled;
    cancelled.cancelled = true;
    // A cancelled refresh is not reported.
    EXPECT_FALSE(policy.finished(now + 7300, sources, cancelled));
    GuideRefresh stored;
    stored.stored = true;
    // A guide stored without an error ends the run of failures, so the same error that was kept
    // quiet at now + 3600 is told again below.
    EXPECT_FALSE(policy.finished(now + 7400, sources, stored));
    EXPECT_TRUE(policy.finished(now + 7500, sources, failed)); // a new run of failures

    // A source left out of a stored guide is tried again before it ages.
    GuideRefreshPolicy partial_policy;
    // Both fields are set: a guide was stored, yet one source failed. The error is still reported.
    GuideRefresh partial;
    partial.stored = true;
    partial.error = "No se pudo descargar la guía de programación: HTTP Error 404";
    EXPECT_TRUE(partial_policy.finished(now, sources, partial));
    GuideInfo just_stored = fresh;
    just_stored.fetched_at = now;
    EXPECT_FALSE(partial_policy.due(now + 600, sources, just_stored));
    // The guide is as old here as the fresh one above, which was not due. The error noted by
    // finished() makes the difference.
    EXPECT_TRUE(partial_policy.due(now + 3600, sources, just_stored));
}

TEST(GuideSource, FingerprintsAndDescribesWithoutSecrets)
{
    std::vector<GuideSource> sources = {
        GuideSource::address("http://epg.example.com:8080/xmltv.php?username=u&password=p"),
        GuideSource::provider("iptv.example.com:8080", "ana"),
        GuideSource::file("/home/ana/guía.xml.gz")};
    // One fingerprint covers the whole list, and leaving out the last source has to change it.
    std::string fingerprint = sources_fingerprint(sources);
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find("password"), std::string::npos);
    EXPECT_NE(fingerprint, sources_fingerprint(std::span(sources).first(2)));
    EXPECT_EQ(sources_fingerprint({}), "");
    // Descriptions keep the host without port, path or query, leave out a provider's user name,
    // and cut a file's path to its last part.
    EXPECT_EQ(sources[0].describe(), "epg.example.com");
    EXPECT_EQ(sources[1].describe(), "provider iptv.example.com");
    EXPECT_EQ(sources[2].describe(), "guía.xml.gz");
}

} // namespace
} // namespace orvalis
