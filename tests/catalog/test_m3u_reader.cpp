#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/language.h"
#include "catalog/m3u_reader.h"
#include "tests/support/temp_env.h"
#include "tests/support/unwritten_fifo.h"

namespace fs = std::filesystem;

namespace orvalis {
namespace {

const fs::path M3U_DIR = fs::path(ORVALIS_FIXTURES_DIR) / "m3u";
const fs::path EXPECTED_DIR = fs::path(ORVALIS_SOURCE_DIR) / "tests/catalog/expected";

std::string read_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char *FIELD_NAMES[] = {"name",   "url",    "group",       "logo",
                                       "tvg_id", "number", "search_terms"};

// Each channel's name, address, group, logo, tvg-id, number and search terms
// joined by tabs, one channel per line.
std::string listing(const Playlist &playlist)
{
    std::string text;
    for (const Channel &c : to_channels(playlist.channels)) {
        if (!text.empty())
            text += '\n';
        for (const std::string *field :
             {&c.name, &c.url, &c.group, &c.logo, &c.tvg_id, &c.number, &c.search_terms}) {
            if (field != &c.name)
                text += '\t';
            text += *field;
        }
    }
    return text;
}

// The digest the reference reader gives: the start of the listing's SHA-1.
std::string digest_of(const std::string &listing)
{
    char *sum = g_compute_checksum_for_string(G_CHECKSUM_SHA1, listing.c_str(), -1);
    std::string hex(sum, 12);
    g_free(sum);
    return hex;
}

std::string digest(const Playlist &playlist)
{
    return digest_of(listing(playlist));
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos;
         start = at + 1, at = text.find(separator, start))
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Names the entries and fields where two listings differ, at most `limit`.
std::string differences(const std::string &expected, const std::string &actual, int limit = 5)
{
    std::vector<std::string> want = split(expected, '\n'), got = split(actual, '\n');
    std::string out;
    for (size_t i = 0; i < std::max(want.size(), got.size()) && limit > 0; ++i) {
        std::vector<std::string> a =
            i < want.size() ? split(want[i], '\t') : std::vector<std::string>{};
        std::vector<std::string> b =
            i < got.size() ? split(got[i], '\t') : std::vector<std::string>{};
        for (size_t f = 0; f < std::size(FIELD_NAMES) && limit > 0; ++f) {
            std::string x = f < a.size() ? a[f] : "<missing entry>";
            std::string y = f < b.size() ? b[f] : "<missing entry>";
            if (x == y)
                continue;
            out += "entry " + std::to_string(i + 1) + " (" + (a.empty() ? b[0] : a[0]) + "), " +
                   FIELD_NAMES[f] + ": expected \"" + x + "\", got \"" + y + "\"\n";
            --limit;
        }
    }
    return out;
}

std::string error_of(std::string_view text)
{
    try {
        parse_m3u(text);
    } catch (const PlaylistError &error) {
        return error.what();
    }
    return "";
}

class M3uReader : public ::testing::Test
{
  protected:
    void SetUp() override { set_language("es"); }
};

constexpr const char *NO_M3U = "El archivo no contiene canales M3U reconocibles.";
constexpr const char *NO_CHANNELS = "No se encontraron canales con direcciones compatibles.";

TEST_F(M3uReader, RealPlaylistsMatchTheReferenceReader)
{
    struct Case {
        const char *file;
        size_t count;
        const char *digest_or_error;
    };
    const Case cases[] = {
        {"iptv-org-all-streams-2022-02-22.m3u", 11813, "60d699964e6e"},
        {"iptv-org-es-2023-11-25.m3u", 286, "2065b44e1eaa"},
        {"iptv-org-fr-2023-11-25.m3u", 149, "ce43a6516690"},
        {"iptv-org-gr-2023-11-25.m3u", 131, "fab09d7633cf"},
        {"iptv-org-in-2022-02-22.m3u", 414, "5e9a366ba3e7"},
        {"iptv-org-jp-2023-11-25.m3u", 64, "f462e7c89415"},
        {"iptv-org-ru-2019-08-07-x-tvg-url.m3u", 350, "1141318ff405"},
        {"iptv-org-ua-2023-11-25.m3u", 95, "d72ea5b38db1"},
        {"iptv-org-unsorted-2020-01-30.m3u", 1754, "7cbb57b73862"},
        {"kodinerds-radio-at.m3u", 14, "6bf7dd9a2b6d"},
        {"iptv-org-index-of-playlists-2021-09-08.m3u", 0, NO_CHANNELS},
        {"edge/ektotv-playlist-comments.m3u8", 3, "deb68a726a52"},
        {"edge/ektotv-playlist-example.m3u8", 50, "7082febaa4a2"},
        {"edge/free-iptv-dk-crlf.m3u", 10, "3e239e9d8772"},
        {"edge/free-iptv-is-latin1-crlf.m3u", 6, "52cf984f705f"},
        {"edge/free-iptv-se-latin1-mixed-eol.m3u", 12, "c37fb0de8c6d"},
        {"edge/go-m3u-playlist.m3u", 0, NO_CHANNELS},
        {"edge/go-m3u-playlist_bad_extinf_format.m3u", 0, NO_CHANNELS},
        {"edge/go-m3u-playlist_missing_inf.m3u", 0, NO_M3U},
        {"edge/go-m3u-playlist_no_header.m3u", 0, NO_CHANNELS},
        {"edge/go-m3u-playlist_stream_info.m3u", 0, NO_M3U},
        {"edge/go-m3u-playlist_with_separators.m3u", 2, "3c05d3959e10"},
        {"edge/iptv-parser-aliases.m3u", 1, "775630da46fd"},
        {"edge/iptv-parser-sample.m3u", 2, "39ee8f405f99"},
        {"edge/iptv-playlist-parser-base.m3u", 4, "16cebd506c8f"},
        {"edge/iptv-playlist-parser-comment.m3u", 1, "8807daa199a8"},
        {"edge/iptv-playlist-parser-duplicate.m3u", 2, "411153b8c88d"},
        {"edge/iptv-playlist-parser-kodi.m3u", 1, "72e29a83c6e2"},
        {"edge/iptv-playlist-parser-pipe.m3u", 2, "4c2fb0ce2739"},
        {"edge/iptv-playlist-parser-vlcopt.m3u", 1, "e271032d5e7c"},
        {"edge/ipytv-m3u8.m3u", 4, "f81127f789a2"},
        {"edge/ipytv-m3u_plus.m3u", 4, "8947998d1ef1"},
        {"edge/ipytv-m3u_plus_unencoded_logo.m3u", 4, "cea2a8af54bd"},
        {"edge/kodinerds-pipe-urls.m3u", 0, NO_CHANNELS},
        {"edge/made-utf16be-bom.m3u", 0, NO_M3U},
        {"edge/made-utf16le-bom.m3u", 0, NO_M3U},
        {"edge/made-utf8-bom-crlf.m3u", 2, "0b898b90fa6f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        fs::path path = M3U_DIR / c.file;
        if (c.count == 0) {
            try {
                load_file(path);
                ADD_FAILURE() << "no error";
            } catch (const PlaylistError &error) {
                EXPECT_STREQ(error.what(), c.digest_or_error);
            }
            continue;
        }
        Playlist playlist = load_file(path);
        EXPECT_EQ(playlist.channels.size(), c.count);
        // The expected listing is kept beside the test so that a failure can
        // say which entry and field changed; its digest ties it to the
        // reference reader.
        fs::path expected_file = EXPECTED_DIR / (fs::path(c.file).filename().string() + ".tsv");
        std::string actual = listing(playlist);
        if (std::getenv("ORVALIS_WRITE_EXPECTED"))
            test::write_file(expected_file, actual);
        std::string expected = read_bytes(expected_file);
        EXPECT_EQ(digest_of(expected), c.digest_or_error)
            << expected_file << " is not the reference";
        EXPECT_EQ(digest_of(actual), c.digest_or_error) << differences(expected, actual);
        EXPECT_EQ(playlist.source, path.string());
        EXPECT_EQ(playlist.name, path.stem().string());
        for (const Channel &channel : to_channels(playlist.channels))
            ASSERT_EQ(channel.content_type, "live");
    }
}

TEST_F(M3uReader, ByteOrderMarkAndWindowsLineEndsChangeNothing)
{
    std::string bytes = read_bytes(M3U_DIR / "edge/made-utf8-bom-crlf.m3u");
    std::string plain = bytes.substr(3);
    for (size_t at = plain.find("\r\n"); at != std::string::npos; at = plain.find("\r\n"))
        plain.erase(at, 1);
    Playlist with_bom = parse_m3u(decode_playlist(bytes));
    Playlist without = parse_m3u(decode_playlist(plain));
    ASSERT_EQ(with_bom.channels.size(), 2u);
    EXPECT_EQ(digest(with_bom), digest(without));
    EXPECT_EQ(with_bom.channels[0].name(), "Canal Uno");
    EXPECT_EQ(with_bom.channels[1].name(), "Canal Dos Ñ");
}

TEST_F(M3uReader, TheHeaderNamesTheGuide)
{
    EXPECT_EQ(load_file(M3U_DIR / "iptv-org-ru-2019-08-07-x-tvg-url.m3u").guide_addresses,
              std::vector<std::string>{"https://iptvx.one/epg/epg.xml.gz"});
    EXPECT_TRUE(load_file(M3U_DIR / "edge/made-utf8-bom-crlf.m3u").guide_addresses.empty());
    // Only the first line counts, whatever the entries carry.
    Playlist playlist =
        parse_m3u("\xEF\xBB\xBF#EXTM3U url-tvg=\"http://a/g.xml,https://b/g.xml.gz\"\r\n"
                  "#EXTINF:-1 x-tvg-url=\"http://c/g.xml\",Uno\r\nhttp://s/1\r\n");
    EXPECT_EQ(playlist.guide_addresses,
              (std::vector<std::string>{"http://a/g.xml", "https://b/g.xml.gz"}));
}

TEST_F(M3uReader, Latin1KeepsAccents)
{
    EXPECT_EQ(decode_playlist("R\xDAV \xE4"), "RÚV ä");
    EXPECT_EQ(decode_playlist("\xEF\xBB\xBFok"), "ok");
    // A byte-order mark in front of bytes that are not UTF-8 is Latin-1 too.
    EXPECT_EQ(decode_playlist("\xEF\xBB\xBF\xE9"), "ï»¿é");
    Playlist se = load_file(M3U_DIR / "edge/free-iptv-se-latin1-mixed-eol.m3u");
    EXPECT_EQ(se.channels[static_cast<Catalog::Index>(se.channels.size() - 1)].name(),
              "Västmanlands Television");
}

TEST_F(M3uReader, EntryRules)
{
    const std::string text =
        "#EXTM3U\n"
        "#EXTINF:-1,Lost\n"
        "#EXTINF:-1 tvg-id=\"a\",First\n"
        "http://x/1\n"
        "http://x/orphan\n"
        "#EXTGRP:Forgotten\n"
        "#EXTINF:-1 TVG-LOGO=http://l/2.png tvg-chno=,Title, with comma\n"
        "#EXTVLCOPT:http-referrer=x\n"
        "  #extgrp:  Extra  \n"
        "HTTPS://x/2\n"
        "#EXTINF:-1 group-title=\"\" channel-number=9 tvg-name=\"TN\" "
        "tvg-country=ES tvg-language=\"Spanish\",\n"
        "udp://x/3\n"
        "#EXTINF:-1 tvg-id=x,tvg-logo=y\n"
        "rtp://x/skip\n"
        "#EXTINF:-1,\n"
        "mms://x/skip\n"
        "#EXTINF:-1\n"
        "rtmp://x/4\n"
        "#EXTINF:-1 group-title=\"G\" group-title=\"H\" tvg-name=\"unclosed,X\n"
        "rtsp://x/5\n";
    Playlist playlist = parse_m3u(text, "src", "name");
    EXPECT_EQ(playlist.name, "name");
    EXPECT_EQ(playlist.source, "src");
    ASSERT_EQ(playlist.channels.size(), 5u);
    const std::vector<Channel> c = to_channels(playlist.channels);

    EXPECT_EQ(c[0].name, "First");
    EXPECT_EQ(c[0].tvg_id, "a");
    EXPECT_EQ(c[0].group, "Sin categoría");

    EXPECT_EQ(c[1].name, "with comma");
    EXPECT_EQ(c[1].logo, "http://l/2.png");
    EXPECT_EQ(c[1].group, "Extra");
    EXPECT_EQ(c[1].url, "HTTPS://x/2");
    EXPECT_EQ(c[1].number, "");

    EXPECT_EQ(c[2].name, "TN");
    EXPECT_EQ(c[2].group, "Sin categoría");
    EXPECT_EQ(c[2].number, "9");
    EXPECT_EQ(c[2].search_terms, "TN ES Spanish");

    EXPECT_EQ(c[3].name, "Canal sin nombre");

    EXPECT_EQ(c[4].group, "H");
    EXPECT_EQ(c[4].name, "X");
    EXPECT_EQ(c[4].search_terms, "\"unclosed");
}

TEST_F(M3uReader, AttributeKeysOfAnyScriptAndBoundaries)
{
    Playlist playlist = parse_m3u("#EXTINF:-1 ключ=1 tvg_id=no x-tvg-id=no tvg-id=\"yes\" "
                                  "tvg-logo=a,b group-title=\"G, H\",N\n"
                                  "file:///tmp/a.ts\n");
    ASSERT_EQ(playlist.channels.size(), 1u);
    EXPECT_EQ(playlist.channels[0].tvg_id(), "yes");
    EXPECT_EQ(playlist.channels[0].logo(), "a");
    EXPECT_EQ(playlist.channels[0].group(), "G, H");
    EXPECT_EQ(playlist.channels[0].name(), "N");

    // "a-tvg-id=" is a key of its own: no match starts inside it.
    Playlist inner = parse_m3u("#EXTINF:-1 a-tvg-id=no,N\nhttp://x\n");
    EXPECT_EQ(inner.channels[0].tvg_id(), "");
}

TEST_F(M3uReader, EveryUnicodeLineBoundarySplits)
{
    for (const char *boundary :
         {"\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028", "\u2029"}) {
        std::string text = std::string("#EXTINF:-1,A") + boundary + "http://x/a" + boundary +
                           "#EXTINF:-1,B" + boundary + " \t http://x/b \u00A0";
        Playlist playlist = parse_m3u(text);
        ASSERT_EQ(playlist.channels.size(), 2u);
        EXPECT_EQ(playlist.channels[1].url(), "http://x/b");
    }
    // Lines are scanned sixteen bytes at a time, passing over accented and
    // Cyrillic letters: a boundary right after them is found at any offset.
    for (const char *boundary : {"\n", "\u0085", "\u2028"}) {
        for (size_t pad = 0; pad < 20; ++pad) {
            std::string name = std::string(pad, 'x') + "Жé";
            std::string text = "#EXTINF:-1," + name + boundary + "http://x/a" + boundary +
                               "#EXTINF:-1,B\u00A0" + boundary + "http://x/b";
            Playlist playlist = parse_m3u(text);
            ASSERT_EQ(playlist.channels.size(), 2u) << pad;
            EXPECT_EQ(playlist.channels[0].name(), name);
            EXPECT_EQ(playlist.channels[0].url(), "http://x/a");
            EXPECT_EQ(playlist.channels[1].name(), "B");
        }
    }
    // U+001F is white space, not a boundary.
    EXPECT_EQ(error_of("#EXTINF:-1,A\x1fhttp://x/a"), NO_CHANNELS);
}

TEST_F(M3uReader, Failures)
{
    EXPECT_EQ(error_of(""), "La lista está vacía.");
    EXPECT_EQ(error_of(" \r\n\t\u3000 "), "La lista está vacía.");
    EXPECT_EQ(error_of("#EXTM3U\nhttp://x/1\n"), NO_M3U);
    EXPECT_EQ(error_of("#EXTINF:-1,A\nrtp://x\n#EXTINF:-1,B\nsrt://x\n#EXTINF:-1,C\nvideo.ts\n"
                       "#EXTINF:-1,D\n:http://x\n#EXTINF:-1,E\n1http://x\n"),
              NO_CHANNELS);

    set_language("en");
    EXPECT_EQ(error_of(""), "The playlist is empty.");
}

TEST_F(M3uReader, StoredAddressesLoseEverySecret)
{
    const std::pair<const char *, const char *> cases[] = {
        {"http://u:p4ss@h.tv/get.php?username=u&password=p",
         "http://u@h.tv/get.php?username=u&password=***"},
        {"http://h.tv/l.m3u?token=abc&Key=1&APIKEY=2&api_key=3",
         "http://h.tv/l.m3u?token=***&Key=***&APIKEY=***&api_key=***"},
        {"https://h.tv/x.m3u8?Auth=a&sig=b&Signature=c&t=1#f",
         "https://h.tv/x.m3u8?Auth=***&sig=***&Signature=***&t=1#f"},
        {"http://h.tv/epg.xml?tok%65n=a&keys=1&monkey=2&authority=3",
         "http://h.tv/epg.xml?tok%65n=***&keys=1&monkey=2&authority=3"},
    };
    for (const auto &[address, stored] : cases)
        EXPECT_EQ(without_password(address), stored) << address;
}

TEST_F(M3uReader, FilesThatCannotBeRead)
{
    for (const fs::path &path : {test::test_root(), test::test_root() / "missing.m3u"}) {
        try {
            load_file(path);
            ADD_FAILURE() << path;
        } catch (const PlaylistError &error) {
            std::string message = error.what();
            EXPECT_TRUE(message.starts_with("No se pudo abrir la lista: ")) << message;
            EXPECT_GT(message.size(), std::string("No se pudo abrir la lista: ").size());
        }
    }

    // A FIFO nobody writes to, a device and a file past the size limit are
    // refused at once, unread.
    test::UnwrittenFifo fifo(test::test_root() / "fifo.m3u", std::chrono::seconds(2));
    fs::path large = test::test_root() / "large.m3u";
    test::write_file(large, "#EXTM3U\n");
    fs::resize_file(large, MAX_PLAYLIST_BYTES + 1);
    struct Case {
        fs::path path;
        const char *error;
    } cases[] = {
        {fifo.path(), "La lista no es un archivo normal."},
        {"/dev/null", "La lista no es un archivo normal."},
        {large, "La lista supera el límite de 20 MB."},
    };
    for (const Case &c : cases) {
        auto start = std::chrono::steady_clock::now();
        try {
            load_file(c.path);
            ADD_FAILURE() << c.path;
        } catch (const PlaylistError &error) {
            EXPECT_STREQ(error.what(), c.error) << c.path;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
    }
}

} // namespace
} // namespace orvalis
