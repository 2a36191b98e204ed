// Building the catalogue from provider answers, without a network: the
// shapes real panels send, item by item.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/language.h"
#include "providers/json_buffer.h"
#include "providers/xtream_client.h"
#include "providers/xtream_lists.h"
#include "providers/xtream_text.h"
#include "tests/providers/xtream_test_server.h"

namespace orvalis {
namespace {

using test::XtreamTestServer;

// Mixed case on purpose: the playlist name and the `tvg_id` values use the lowercased host, while
// the profile keeps the address as written.
constexpr const char *SERVER = "http://Panel.Example:8080";

// Puts extra fields after an accepted `auth`. For example `"status":"Active"` gives
// `{"user_info":{"auth":1,"status":"Active"}}`, and an empty argument adds no comma, which would
// break the JSON.
std::string user_info(const std::string &fields)
{
    return R"({"user_info":{"auth":1)" + (fields.empty() ? "" : "," + fields) + "}}";
}

// The smallest set of answers that yields a playlist. The one live stream is needed because an
// account whose lists are all empty is refused, which would hide the result a test is after.
XtreamClient::Answers minimal(const std::string &account_fields = "")
{
    XtreamClient::Answers answers;
    answers.account = user_info(account_fields);
    answers.live_streams = R"([{"stream_id":1,"name":"Uno"}])";
    return answers;
}

// Gives the message of a refused account, or a marker text when it is accepted, so that tables can
// compare both cases as strings.
std::string error_of(const XtreamClient::Answers &answers)
{
    try {
        XtreamClient::create_playlist(SERVER, "ana", answers);
    } catch (const XtreamError &error) {
        return error.what();
    }
    return "(no error)";
}

class XtreamAnswers : public ::testing::Test
{
  protected:
    void SetUp() override { set_language("es"); }
    // The language is shared by the whole process and some tests here switch to English, so it is
    // set back even when a test stops early at a failed assertion.
    void TearDown() override { set_language("es"); }
};

// Surrounding blanks and trailing slashes are removed before the checks, so ` / ` counts as
// nothing typed. The case of the scheme and host is kept, and a path such as `/panel` stays, but
// user info, a query or a fragment is refused.
TEST_F(XtreamAnswers, NormalizesServerAddresses)
{
    struct Case {
        const char *typed;
        const char *normalized; // null: fails with `message`
        const char *message;
    } cases[] = {
        {"host:8080", "http://host:8080", nullptr},
        {"  HTTP://Host:8080///  ", "HTTP://Host:8080", nullptr},
        {"https://host/panel/", "https://host/panel", nullptr},
        {"", nullptr, "Escribe la dirección del servidor."},
        {" / ", nullptr, "Escribe la dirección del servidor."},
        {"ftp://host", nullptr, "Usa una dirección válida, por ejemplo http://servidor:8080."},
        {"http://:8080", nullptr, "Usa una dirección válida, por ejemplo http://servidor:8080."},
        {"http://user@host:8080", nullptr,
         "La dirección debe contener solo el servidor y el puerto."},
        {"http://user:pw@host", nullptr,
         "La dirección debe contener solo el servidor y el puerto."},
        {"http://host:8080/?a=1", nullptr,
         "La dirección debe contener solo el servidor y el puerto."},
        {"http://host:8080#top", nullptr,
         "La dirección debe contener solo el servidor y el puerto."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        if (c.normalized) {
            EXPECT_EQ(normalize_server(c.typed), c.normalized);
        } else {
            try {
                normalize_server(c.typed);
                ADD_FAILURE() << "accepted";
            } catch (const XtreamError &error) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
    // The key drops the scheme and the path and lowercases the host, so different spellings of one
    // server share it.
    EXPECT_EQ(server_key("HTTP://Host:8080/panel"), "host:8080");
    set_language("en");
    // The inner handler checks the wording and throws again, so that the outer check can still
    // confirm the exception type.
    EXPECT_THROW(
        {
            try {
                normalize_server("ftp://host");
            } catch (const XtreamError &error) {
                EXPECT_STREQ(error.what(), "Use a valid address, for example http://server:8080.");
                throw;
            }
        },
        XtreamError);
}

// Zero, false, null and lists give empty text, which lets callers treat them like a missing field.
// Strings are kept exactly, blanks included. Whole numbers must survive beyond 32 bits and up to
// the largest unsigned 64-bit value, and a floating-point number keeps its decimal part, so `1e3`
// reads as `1000.0`.
TEST_F(XtreamAnswers, FieldTextOfEveryShape)
{
    struct Case {
        const char *json;
        const char *text;
    } cases[] = {
        {R"("abc")", "abc"},
        {R"(" 7 ")", " 7 "},
        {"7", "7"},
        {"0", ""},
        {"7.5", "7.5"},
        {"7.0", "7.0"},
        {"0.0", ""},
        {"null", ""},
        {"false", ""},
        {R"("")", ""},
        {"2356443347", "2356443347"},
        {"-3", "-3"},
        {R"("N/A")", "N/A"},
        {"[]", ""},
        {"1e3", "1000.0"},
        {"18446744073709551615", "18446744073709551615"},
    };
    // The same table runs through both simdjson interfaces, because the two versions of
    // `field_text` must agree.
    simdjson::dom::parser dom;
    simdjson::ondemand::parser ondemand;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // Wrapped in a list so that both parsers hand over the case as an element inside a
        // document, the way a field value arrives, and not as a bare top-level scalar.
        std::string wrapped = std::string("[") + c.json + "]";
        simdjson::dom::element root = dom.parse(wrapped).value();
        EXPECT_EQ(field_text(root.at(0).value()), c.text);
        // The on-demand parser reads lazily from this buffer, which needs simdjson's padding and
        // must outlive the loop over `document`.
        simdjson::padded_string padded(wrapped);
        auto document = ondemand.iterate(padded);
        // Starts with old content to prove that the call replaces the output even when the result
        // is empty. Without it, a version that left `out` untouched for null would pass.
        std::string out = "stale";
        for (auto value : document.get_array()) {
            // Lists are handled here and not passed to the on-demand version, so the `[]` case
            // tests `field_text` through the first parser only.
            if (value.type().value() == simdjson::ondemand::json_type::array)
                out.clear();
            else
                field_text(value.value(), out);
        }
        EXPECT_EQ(out, c.text);
    }
}

TEST_F(XtreamAnswers, BuildsTheSampleCatalogue)
{
    XtreamClient::Answers answers;
    answers.account = R"({"user_info":)" + XtreamTestServer::sample_user_info() + "}";
    answers.live_categories = XtreamTestServer::fixture("ektotv-get_live_categories.json");
    answers.live_streams = XtreamTestServer::fixture("ektotv-get_live_streams.json");
    answers.vod_streams = XtreamTestServer::fixture("ektotv-get_vod_streams.json");
    answers.series = XtreamTestServer::fixture("ektotv-get_series.json");
    // The blanks around the user name must be gone from both the profile and the channel ids
    // checked below.
    XtreamResult result = XtreamClient::create_playlist(SERVER, " ana ", answers);

    EXPECT_EQ(result.playlist.name, "panel.example");
    EXPECT_EQ(result.playlist.source, "Proveedor IPTV · panel.example");
    // Channels come out as live, then movies, then series, which is why the first one, the first
    // movie and the last one are examined.
    const std::vector<Channel> channels = to_channels(result.playlist.channels);
    ASSERT_FALSE(channels.empty());
    const Channel &live = channels.front();
    EXPECT_EQ(live.name, "News 24/7");
    EXPECT_EQ(live.url, "xtream://live/1.m3u8");
    EXPECT_EQ(live.group, "Sports");
    // Live ids carry no kind, while movies and series insert `movie:` or `series:` before the id,
    // so equal numbers in different lists do not collide.
    EXPECT_EQ(live.tvg_id, "xtream:panel.example:8080:ana:1");
    EXPECT_EQ(live.number, "1");
    EXPECT_EQ(live.logo, "https://example-iptv.com/images/news24.png");
    EXPECT_EQ(live.content_type, "live");

    auto movie = std::find_if(channels.begin(), channels.end(),
                              [](const Channel &c) { return c.content_type == "movie"; });
    ASSERT_NE(movie, channels.end());
    EXPECT_EQ(movie->url, "xtream://movie/935703.mp4");
    EXPECT_EQ(movie->tvg_id, "xtream:panel.example:8080:ana:movie:935703");
    EXPECT_EQ(movie->group, "Sin categoría"); // no movie categories were given
    EXPECT_EQ(movie->rating, "5.5");
    EXPECT_EQ(movie->release_date, "2024-06-15");
    EXPECT_EQ(movie->search_terms, "Summer Adventure Adventure, Comedy, Drama John Smith, Emily "
                                   "Johnson, Michael Brown, Sarah Davis Robert Wilson 2024");

    const Channel &series = channels.back();
    EXPECT_EQ(series.content_type, "series");
    EXPECT_EQ(series.url.rfind("xtream://show/", 0), 0u);
    EXPECT_TRUE(series.number.empty());
    EXPECT_FALSE(series.logo.empty());

    EXPECT_EQ(result.profile.at("kind"), "xtream");
    EXPECT_EQ(result.profile.at("server"), SERVER);
    EXPECT_EQ(result.profile.at("username"), "ana");
    EXPECT_EQ(result.profile.at("output"), "m3u8");
    EXPECT_EQ(result.profile.at("expiry"), "1767542400");
    EXPECT_EQ(result.profile.at("status"), "Active");
    EXPECT_EQ(result.profile.at("max_connections"), "5");
    // The seven keys checked above are the whole profile, so an additional field, such as a
    // password, would fail here.
    EXPECT_EQ(result.profile.size(), 7u);
    EXPECT_EQ(result.account_message.rfind("Válida hasta ", 0), 0u);
    // The tail is 16 bytes, not 15, because the middle dot takes two bytes in UTF-8. The date
    // before it is not compared, since it depends on the local time zone.
    EXPECT_EQ(result.account_message.substr(result.account_message.size() - 16), " · 5 conexiones");
}

TEST_F(XtreamAnswers, MalformedItemsNeverDropTheirNeighbours)
{
    XtreamClient::Answers answers = minimal(R"("allowed_output_formats":"ts")");
    // Good and bad categories are mixed: a null id, entries that are not objects, an empty name
    // and a repeated id. None of them may stop the later ones from being read.
    answers.live_categories = R"([{"category_id":null,"category_name":"Lost"},
        {"category_id":0,"category_name":"Zero"}, 7, ["x"],
        {"category_id":"5","category_name":""}, {"category_id":"6","category_name":"Old"},
        {"category_id":"6","category_name":"News"}])";
    // An item needs both an id and a name. The empty id, the null name and the four entries that
    // are not objects are dropped, which leaves five of the eleven.
    answers.live_streams = R"([
        {"stream_id":"10","name":" Texto ","num":"3","category_id":"6"},
        {"stream_id":2356443347,"name":"Grande","num":0,"category_id":0},
        {"stream_id":"","name":"Sin id"},
        {"stream_id":12,"name":null},
        42, "text", null, [1,2],
        {"stream_id":13,"name":"Nulos","num":null,"stream_icon":null,"category_id":null},
        {"stream_id":"a b/c","name":"Raro","category_id":"5","title":["x"," y ",3,{"z":1}]},
        {"stream_id":14,"name":"N/A","num":"N/A","category_id":"99","genre":"N/A"}])";
    answers.vod_streams = R"([
        {"stream_id":20,"name":"Film","container_extension":"MKV","rating":"N/A","releaseDate":null,"release_date":"2020"},
        {"stream_id":21,"name":"Otro","rating":8.0}])";
    answers.series = R"([{"series_id":"30","name":"Show","rating":"","rating_5based":4.5,
        "releaseDate":"2019-01-01","cover":"c.jpg","plot":null}])";
    XtreamResult result = XtreamClient::create_playlist(SERVER, "ana", answers);
    const std::vector<Channel> ch = to_channels(result.playlist.channels);
    // Five live channels, two movies and one series. The fixed positions used below rely on this
    // count and on the input order being kept.
    ASSERT_EQ(ch.size(), 8u);

    EXPECT_EQ(ch[0].name, "Texto");
    EXPECT_EQ(ch[0].url, "xtream://live/10.ts");
    EXPECT_EQ(ch[0].group, "News"); // a later category with the same id wins
    EXPECT_EQ(ch[0].number, "3");

    EXPECT_EQ(ch[1].url, "xtream://live/2356443347.ts");
    EXPECT_EQ(ch[1].tvg_id, "xtream:panel.example:8080:ana:2356443347");
    EXPECT_EQ(ch[1].number, "2356443347"); // num 0 falls back to the id
    // The numeric 0 in the item reads as no category, although a category with the id 0 exists.
    // The text `"0"` does match it, as the next test shows.
    EXPECT_EQ(ch[1].group, "Sin categoría");

    EXPECT_EQ(ch[2].name, "Nulos");
    EXPECT_EQ(ch[2].number, "13");
    EXPECT_EQ(ch[2].logo, "");
    EXPECT_EQ(ch[2].group, "Sin categoría");

    // The id is escaped in the address, where a raw slash would split the path, but the `tvg_id`
    // keeps it as the provider sent it.
    EXPECT_EQ(ch[3].url, "xtream://live/a%20b%2Fc.ts");
    EXPECT_EQ(ch[3].tvg_id, "xtream:panel.example:8080:ana:a b/c");
    EXPECT_EQ(ch[3].group, "Sin categoría"); // category 5 had an empty name
    // A list in a text field is joined with single spaces: strings are trimmed, the number 3 is
    // kept and the object is skipped.
    EXPECT_EQ(ch[3].search_terms, "x y 3");

    EXPECT_EQ(ch[4].name, "N/A");
    EXPECT_EQ(ch[4].number, "N/A");
    EXPECT_EQ(ch[4].group, "Sin categoría");

    EXPECT_EQ(ch[5].url, "xtream://movie/20.mkv");
    EXPECT_EQ(ch[5].rating, "N/A");
    // A null `releaseDate` falls through to `release_date`.
    EXPECT_EQ(ch[5].release_date, "2020");
    EXPECT_EQ(ch[6].url, "xtream://movie/21.mp4");
    EXPECT_EQ(ch[6].rating, "8.0");

    EXPECT_EQ(ch[7].url, "xtream://show/30");
    // The empty `rating` gives way to `rating_5based`.
    EXPECT_EQ(ch[7].rating, "4.5");
    EXPECT_EQ(ch[7].release_date, "2019-01-01");
    EXPECT_EQ(ch[7].logo, "c.jpg");
    EXPECT_EQ(ch[7].tvg_id, "xtream:panel.example:8080:ana:series:30");
}

// Zero is empty text for most fields, but as the id of a category it must remain usable. The
// category holds the number 0 and the stream the text `"0"`, and they still have to meet.
TEST_F(XtreamAnswers, ZeroCategoryIdIsAKey)
{
    XtreamClient::Answers answers = minimal();
    answers.live_categories = R"([{"category_id":0,"category_name":"Cero"}])";
    answers.live_streams = R"([{"stream_id":1,"name":"Uno","category_id":"0"}])";
    EXPECT_EQ(XtreamClient::create_playlist(SERVER, "ana", answers).playlist.channels[0].group(),
              "Cero");
}

TEST_F(XtreamAnswers, ABrokenListIsEmptyAndTheRestStays)
{
    XtreamClient::Answers answers = minimal();
    // The literal `tru` is invalid JSON in the second item, and it costs the whole list, including
    // the good first item. This differs from an item that is valid JSON with unusable fields,
    // where only that item is lost.
    answers.vod_streams = R"([{"stream_id":1,"name":"A"},{"stream_id":2,"name":tru}])";
    answers.series = R"({"not":"a list"})";
    answers.live_categories = "<html>oops</html>";
    auto result = XtreamClient::create_playlist(SERVER, "ana", answers);
    ASSERT_EQ(result.playlist.channels.size(), 1u);
    EXPECT_EQ(result.playlist.channels[0].content_type(), "live");

    // Text after the closing bracket makes the live list unreadable too. With nothing left in the
    // other lists, the account ends in the empty-catalogue error.
    answers.live_streams = R"([{"stream_id":1,"name":"A"}] trailing)";
    EXPECT_EQ(error_of(answers),
              "La cuenta es válida, pero no contiene canales, películas ni series.");
}

// A list of several megabytes, whose items' texts look like the joins
// between items and which hold lists of objects: neither must move a cut.
constexpr int LARGE_COUNT = 30000;

// A list of several slices.  With `traps`, its texts and nested lists hold
// what looks like the start of an item, so that cuts guessed without
// walking the items fall inside one; without, most guesses are right.
std::string large_list(bool traps = true)
{
    auto item = [traps](int i) {
        // Some items of the plain list hold a list of objects, where a cut
        // leaves a slice that reads as far as that item.
        if (!traps)
            return R"({"stream_id":)" + std::to_string(i) +
                   (i % 3 ? "" : R"(,"backdrop_path":[{"a":1},{"b":2}])") + R"(,"name":"Canal )" +
                   std::to_string(i) + R"(","category_id":"1"})";
        // The name holds an escaped `},{` and ends in an escaped backslash just before its closing
        // quote. The nested list puts `},{` both inside strings and between real objects, and the
        // plot adds brackets and escaped quotes. A reader must track strings and nesting to find
        // the true end of the item.
        return R"({"stream_id":)" + std::to_string(i) + R"(,"name":"Canal )" + std::to_string(i) +
               R"( },{\"x\":[1]}\\","backdrop_path":[{"a":"},{"},{"b":[]}],)" +
               R"("plot":"x]}],[{ \"\\\"","category_id":"1"})";
    };
    // Plain items are much shorter, so four times as many are made to keep that list above the
    // size the test requires.
    int count = traps ? LARGE_COUNT : 4 * LARGE_COUNT;
    std::string list = "[\n";
    // Uses uneven whitespace around the commas and none before the first item, so a search for the
    // exact bytes `},{` does not find the real joins.
    for (int i = 1; i <= count; ++i)
        list += (i > 1 ? " ,\n  " : "  ") + item(i);
    return list + "\n]\n";
}

// Compares each name in order, so a lost, repeated or swapped item shows up with its index. For
// the trap list, the expected name is the unescaped form of what `large_list` wrote.
void expect_large_list(const Catalog &channels, bool traps = true)
{
    int count = traps ? LARGE_COUNT : 4 * LARGE_COUNT;
    // Must stop the helper on a mismatch, because the loop below indexes up to `count`.
    ASSERT_EQ(channels.size(), size_t(count));
    for (int i = 1; i <= count; ++i)
        ASSERT_EQ(channels[i - 1].name(),
                  "Canal " + std::to_string(i) + (traps ? R"( },{"x":[1]}\)" : ""))
            << i;
}

TEST_F(XtreamAnswers, ALargeListKeepsEveryItemAcrossItsSlices)
{
    std::string list = large_list();
    // Makes sure the list is still over 3 MiB if the item text is ever shortened. A small list
    // would pass without being read in several slices.
    ASSERT_GT(list.size(), size_t(3) << 20);
    XtreamClient::Answers answers = minimal();
    answers.live_streams = list;
    expect_large_list(XtreamClient::create_playlist(SERVER, "ana", answers).playlist.channels);
    std::string plain = large_list(false);
    ASSERT_GT(plain.size(), size_t(3) << 20);
    answers.live_streams = plain;
    expect_large_list(XtreamClient::create_playlist(SERVER, "ana", answers).playlist.channels,
                      false);

    // One broken item far from the start, a missing end or anything after
    // the list still make the whole list unreadable, as for a small one.
    std::string broken = list;
    // Replaces the 17 characters of the last category field with a version lacking the opening
    // quote. The remaining quote starts a string that never ends properly, and everything before
    // it is valid.
    broken.replace(broken.rfind(R"("category_id":"1")"), 17, R"("category_id":1")");
    std::string plain_broken = plain;
    // Puts the same damage near the middle of the plain list, so that good items stand on both
    // sides of it.
    plain_broken.replace(plain_broken.find(R"("category_id":"1")", plain.size() / 2), 17,
                         R"("category_id":1")");
    // Cuts at the last bracket, so every item is complete and just the end of the list is missing.
    std::string missing_end = list.substr(0, list.rfind(']'));
    for (const std::string &bad : {broken, plain_broken, missing_end, list + "x"}) {
        answers.live_streams = bad;
        // This single movie keeps the catalogue from being empty, which would throw. A total of
        // one therefore means that the damaged live list contributed nothing.
        answers.vod_streams = R"([{"stream_id":1,"name":"A"}])";
        EXPECT_EQ(XtreamClient::create_playlist(SERVER, "ana", answers).playlist.channels.size(),
                  1u);
    }
}

// Read as it arrives, piece by piece, a list gives what it gives whole,
// wherever the pieces cut it, and the pages behind the reading are told.
TEST_F(XtreamAnswers, AListReadAsItArrivesGivesWhatItGivesWhole)
{
    std::string list = large_list();
    CatalogContext context{"panel.example:8080", "ana", "ts"};
    // One size is well below 1 MiB and the others are slightly above 1 and 2 MiB. The odd
    // remainders make the cuts drift through the items and not fall on round offsets.
    for (size_t piece : {size_t(333'333), (size_t(1) << 20) + 1, (size_t(2) << 20) + 17}) {
        for (bool truncated : {false, true}) {
            // Dropping the last 40 bytes removes the closing bracket and ends the text inside the
            // final item.
            std::string_view text =
                truncated ? std::string_view(list).substr(0, list.size() - 40) : list;
            JsonBuffer body;
            ListReader reader(ListKind::LIVE, context);
            size_t passed = 0;
            // Each released range must begin where the previous one ended, so no byte is skipped
            // or given back twice. The range is then really released in the buffer, so reading it
            // again afterwards would not go unnoticed by the comparison of names.
            auto release = [&](size_t begin, size_t end) {
                EXPECT_EQ(begin, passed);
                passed = end;
                body.release(begin, end);
            };
            for (size_t at = 0; at < text.size(); at += piece) {
                // The last piece may be shorter, since `substr` stops at the end of the text.
                body.append(text.substr(at, piece));
                // The view is fetched again after every append, and `false` tells the reader that
                // more text may follow, so an unfinished item is not yet an error.
                reader.read(body.json(), false, release);
            }
            // With `true` the text is complete. The reader handles what it had held back and can
            // now judge whether the list closed correctly.
            reader.read(body.json(), true, release);
            if (truncated) {
                // Items read before the missing end was noticed must not be handed out: a list is
                // taken whole or not at all, just as when it is read in one go.
                EXPECT_EQ(reader.take().channels.size(), 0u) << piece;
                continue;
            }
            // More than 2 MiB must have been released, which shows that memory is returned during
            // the reading of a list this large.
            EXPECT_GT(passed, size_t(2) << 20) << piece;
            expect_large_list(reader.take().channels);
        }
    }
}

// Access needs `auth` to be 1 or `"1"`; the number 1.0 is refused. JSON that is not an object and
// text that is not JSON have different messages. A leading byte order mark is accepted, but
// invalid UTF-8 is not. The status is trimmed and compared without regard to case, an empty one
// passes, and an unknown one is quoted in the message.
TEST_F(XtreamAnswers, AccountChecks)
{
    struct Case {
        std::string account;
        const char *message; // null: accepted
    } cases[] = {
        {R"({"user_info":{"auth":1}})", nullptr},
        {R"({"user_info":{"auth":"1"}})", nullptr},
        {R"({"user_info":{"auth":0}})", "El usuario o la contraseña no son válidos."},
        {R"({"user_info":{"auth":"0"}})", "El usuario o la contraseña no son válidos."},
        {R"({"user_info":{}})", "El usuario o la contraseña no son válidos."},
        {R"({"user_info":[]})", "El usuario o la contraseña no son válidos."},
        {R"({"user_info":{"auth":1.0}})", "El usuario o la contraseña no son válidos."},
        {R"({})", "El usuario o la contraseña no son válidos."},
        {R"([{"user_info":{"auth":1}}])", "El servidor no reconoce el acceso de proveedor IPTV."},
        {R"("ok")", "El servidor no reconoce el acceso de proveedor IPTV."},
        {"<html><body>Welcome</body></html>", "El servidor no devolvió una respuesta IPTV válida."},
        {"\xEF\xBB\xBF"
         R"({"user_info":{"auth":1}})",
         nullptr},
        {"{\"user_info\":{\"auth\":1,\"status\":\"\xC3\x28\"}}",
         "El servidor no devolvió una respuesta IPTV válida."},
        {user_info(R"("status":"Active")"), nullptr},
        {user_info(R"("status":" ACTIVO ")"), nullptr},
        {user_info(R"("status":"")"), nullptr},
        {user_info(R"("status":null)"), nullptr},
        {user_info(R"("status":"Expired")"), "La cuenta del proveedor está vencida."},
        {user_info(R"("status":"Disabled")"), "La cuenta del proveedor está desactivada."},
        {user_info(R"("status":"BANNED")"), "La cuenta del proveedor está bloqueada."},
        {user_info(R"("status":"Trial")"), "La cuenta no está activa: Trial."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.account);
        XtreamClient::Answers answers = minimal();
        answers.account = c.account;
        EXPECT_EQ(error_of(answers), c.message ? c.message : "(no error)");
    }
    // The provider's own status word stays as sent while the sentence around it follows the
    // language.
    set_language("en");
    XtreamClient::Answers answers = minimal(R"("status":"Trial")");
    EXPECT_EQ(error_of(answers), "The account is not active: Trial.");
}

// The output is `m3u8` only if that exact lowercase name is offered, in a list or in
// comma-separated text, and otherwise `ts`. No expiry and an unreadable expiry both leave the
// profile field empty, but the messages differ: zero, null or empty text means there is no date,
// while `nunca`, a fraction or an oversized number just reports a connected account.
TEST_F(XtreamAnswers, LiveFormatExpiryAndConnections)
{
    // The expiry is shown as a local date. 1767225600 is midnight UTC on 1 January 2026, so a zone
    // west of Greenwich would print the day before.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        std::string fields;
        const char *output;
        const char *expiry;
        const char *message;
    } cases[] = {
        {R"("allowed_output_formats":["m3u8","ts"])", "m3u8", "", "Sin fecha de vencimiento"},
        {R"("allowed_output_formats":[])", "ts", "", "Sin fecha de vencimiento"},
        {R"("allowed_output_formats":"ts, m3u8")", "m3u8", "", "Sin fecha de vencimiento"},
        {R"("allowed_output_formats":["M3U8"])", "ts", "", "Sin fecha de vencimiento"},
        {R"("exp_date":1767225600)", "ts", "1767225600", "Válida hasta 01/01/2026"},
        {R"("exp_date":"1767225600")", "ts", "1767225600", "Válida hasta 01/01/2026"},
        {R"("exp_date":null)", "ts", "", "Sin fecha de vencimiento"},
        {R"("exp_date":"0")", "ts", "", "Sin fecha de vencimiento"},
        {R"("exp_date":0)", "ts", "", "Sin fecha de vencimiento"},
        {R"("exp_date":"")", "ts", "", "Sin fecha de vencimiento"},
        {R"("exp_date":"nunca")", "ts", "", "Cuenta conectada"},
        {R"("exp_date":1767225600.5)", "ts", "", "Cuenta conectada"},
        {R"("exp_date":"99999999999999999")", "ts", "", "Cuenta conectada"},
        {R"("max_connections":1)", "ts", "", "Sin fecha de vencimiento · 1 conexión"},
        {R"("max_connections":"2")", "ts", "", "Sin fecha de vencimiento · 2 conexiones"},
        {R"("max_connections":"unlimited")", "ts", "",
         "Sin fecha de vencimiento · unlimited conexiones"},
        {R"("max_connections":0)", "ts", "", "Sin fecha de vencimiento"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        auto result = XtreamClient::create_playlist(SERVER, "ana", minimal(c.fields));
        EXPECT_EQ(result.profile.at("output"), c.output);
        EXPECT_EQ(result.profile.at("expiry"), c.expiry);
        EXPECT_EQ(result.account_message, c.message);
        // The chosen format must also reach the channel address, not just the profile.
        EXPECT_EQ(result.playlist.channels[0].url(), std::string("xtream://live/1.") + c.output);
    }
    set_language("en");
    auto result = XtreamClient::create_playlist(
        SERVER, "ana", minimal(R"("exp_date":1767225600,"max_connections":"unlimited")"));
    EXPECT_EQ(result.account_message, "Valid until 01/01/2026 · unlimited connections");
    // The zone belongs to the whole process, so it is removed again, and `tzset` makes the C
    // library notice the change.
    unsetenv("TZ");
    tzset();
}

TEST_F(XtreamAnswers, EmptyAndMissingLists)
{
    XtreamClient::Answers answers;
    answers.account = user_info("");
    EXPECT_EQ(error_of(answers),
              "La cuenta es válida, pero no contiene canales, películas ni series.");
    // One item has no name, one has no id and one has an id made of a blank, so a list that is
    // present can still give an empty catalogue.
    answers.live_streams = R"([{"stream_id":1},{"name":"x"},{"stream_id":" ","name":"y"}])";
    EXPECT_EQ(error_of(answers),
              "La cuenta es válida, pero no contiene canales, películas ni series.");
    // The name drops the port and the brackets of an IPv6 address, so its inner colons must not be
    // taken for the port separator.
    EXPECT_EQ(XtreamClient::create_playlist("http://[::1]:80", "ana", minimal()).playlist.name,
              "::1");
}

} // namespace
} // namespace orvalis
