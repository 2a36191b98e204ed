#include <gtest/gtest.h>

#include "base/language.h"
#include "providers/stream_url.h"
#include "providers/xtream_error.h"

namespace orvalis {
namespace {

// The trailing slash is deliberate: the expected addresses have a single slash after the port.
const std::map<std::string, std::string> PROFILE{{"server", "http://h:8080/"}, {"username", "ana"}};

// Returns the message behind an `error: ` prefix, so one string comparison covers both outcomes.
// Exceptions of other types pass through and fail the test.
std::string resolved(const std::string &placeholder,
                     const std::map<std::string, std::string> &profile = PROFILE,
                     const std::string &password = "pw")
{
    try {
        return resolve_stream_url(placeholder, profile, password);
    } catch (const XtreamError &error) {
        return std::string("error: ") + error.what();
    }
}

class StreamUrl : public ::testing::Test
{
  protected:
    void SetUp() override { set_language("es"); }
};

TEST_F(StreamUrl, ResolvesPlaceholders)
{
    const std::string invalid = "error: El contenido del proveedor no tiene una dirección válida.";
    const std::string incomplete = "error: El canal del proveedor está incompleto.";
    const std::string reconnect =
        "error: Vuelve a conectar la cuenta del proveedor para reproducir.";
    // The extension is what follows the last dot, so `12.5.mp4` has the id `12.5`. It is
    // lowercased, and an unsuitable or empty one falls back by kind: `5.flv` becomes `5.ts` for
    // live, `77.iso` becomes `77.mp4` for movies. A missing dot or an empty id is an error.
    struct Case {
        std::string placeholder;
        std::string expected;
    } cases[] = {
        {"xtream://live/123.ts", "http://h:8080/live/ana/pw/123.ts"},
        {"xtream://live/123.m3u8", "http://h:8080/live/ana/pw/123.m3u8"},
        {"xtream://movie/77.MKV", "http://h:8080/movie/ana/pw/77.mkv"},
        {"xtream://movie/77.iso", "http://h:8080/movie/ana/pw/77.mp4"},
        {"xtream://live/5.flv", "http://h:8080/live/ana/pw/5.ts"},
        {"xtream://series/9.", "http://h:8080/series/ana/pw/9.mp4"},
        {"xtream://movie/12.5.mp4", "http://h:8080/movie/ana/pw/12.5.mp4"},
        {"xtream://movie//7.mp4", "http://h:8080/movie/ana/pw/7.mp4"},
        {"xtream://live/a%20b%2Fc.ts", "http://h:8080/live/ana/pw/a%20b%2Fc.ts"},
        {"xtream://live/2356443347.ts", "http://h:8080/live/ana/pw/2356443347.ts"},
        {"xtream://show/12", invalid},
        {"xtream://other/1.ts", invalid},
        {"http://h/live/1.ts", invalid},
        {"xtream:live/1.ts", invalid},
        {"", invalid},
        {"xtream://movie/.mp4", incomplete},
        {"xtream://movie/77", incomplete},
        {"xtream://live/", incomplete},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.placeholder);
        EXPECT_EQ(resolved(c.placeholder), c.expected);
    }
    EXPECT_EQ(resolved("xtream://live/123.ts", PROFILE, "p/w:1"),
              "http://h:8080/live/ana/p%2Fw%3A1/123.ts");
    // The password is a path segment, so a space becomes `%20` and a literal plus `%2B`.
    EXPECT_EQ(resolved("xtream://live/1.ts", PROFILE, "a@b?c#d%e f+g"),
              "http://h:8080/live/ana/a%40b%3Fc%23d%25e%20f%2Bg/1.ts");
    // A missing server, user name or password gives the same request to reconnect, whereas a
    // server that is present but unusable gives the address error.
    EXPECT_EQ(resolved("xtream://live/1.ts", {{"username", "ana"}}), reconnect);
    EXPECT_EQ(resolved("xtream://live/1.ts", {{"server", "h"}}), reconnect);
    EXPECT_EQ(resolved("xtream://live/1.ts", PROFILE, ""), reconnect);
    EXPECT_EQ(resolved("xtream://live/1.ts", {{"server", "ftp://h"}, {"username", "ana"}}),
              "error: Usa una dirección válida, por ejemplo http://servidor:8080.");
}

TEST_F(StreamUrl, BuildsRealAddresses)
{
    EXPECT_EQ(build_stream_url("h:1", "a n", "p", "9", "WEBM", "movie"),
              "http://h:1/movie/a%20n/p/9.webm");
    // An unknown kind such as `radio` is treated as live, and `m3u8` is kept for it.
    EXPECT_EQ(build_stream_url("h:1", "a", "p", "9", "m3u8", "radio"),
              "http://h:1/live/a/p/9.m3u8");
    EXPECT_EQ(build_stream_url("h:1", "a", "p", "9", "exe", "series"),
              "http://h:1/series/a/p/9.mp4");
    EXPECT_EQ(build_stream_url("https://h/panel", "a", "p", "9", ""),
              "https://h/panel/live/a/p/9.ts");
    EXPECT_THROW(build_stream_url("", "a", "p", "9", "ts"), XtreamError);
}

TEST_F(StreamUrl, SeriesIds)
{
    EXPECT_EQ(series_id_from_url("xtream://show/12"), "12");
    EXPECT_EQ(series_id_from_url("xtream://show//a%20b"), "a b");
    for (const char *bad :
         {"xtream://show/", "xtream://live/12.ts", "http://show/12", "xtream://show"}) {
        SCOPED_TRACE(bad);
        try {
            // Reaching the next line means the bad address was accepted.
            series_id_from_url(bad);
            ADD_FAILURE();
        } catch (const XtreamError &error) {
            EXPECT_STREQ(error.what(), "La serie no tiene un identificador válido.");
        }
    }
}

} // namespace
} // namespace orvalis
