// Faults found by probing the readers, each also kept as a small input in
// tests/fuzz_inputs/ for the replay.
#include <string>

#include <gtest/gtest.h>

#include "fuzz/growth.h"
#include "providers/xtream_client.h"
#include "state/library.h"
#include "tests/support/temp_env.h"

namespace orvalis {
namespace {

// Search words were kept as views into temporaries: a later word of the same
// length as an earlier one compared equal to freed memory and dropped out.
TEST(ReaderFaults, EverySearchWordIsKept)
{
    struct Case {
        const char *item;
        const char *info;
        const char *words;       // of the episode: the item's, then its info's
        const char *movie_words; // of a movie made of the item alone
    } cases[] = {
        {R"("title":"Pilot","genre":"Drama","cast":["Tom Hanks","Meg Ryans"])", "{}",
         "Pilot Drama Tom Hanks Meg Ryans", "Pilot Drama Tom Hanks Meg Ryans"},
        {R"("title":"Uno","cast":" Uno ","year":2024)",
         R"({"genre":"Dos","country":"Tres","year":"2024","director":"Uno"})", "Uno 2024 Dos Tres",
         "Uno 2024"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        std::string item = std::string(R"({"id":"1",)") + c.item;
        auto episodes =
            read_series_episodes("http://panel.example", "ana",
                                 R"({"episodes":{"1":[)" + item + R"(,"info":)" + c.info + "}]}}");
        ASSERT_EQ(episodes.size(), 1u);
        EXPECT_EQ(episodes[0].search_terms, c.words);

        XtreamClient::Answers answers;
        answers.account = R"({"user_info":{"auth":1}})";
        answers.vod_streams = R"([{"stream_id":1,"name":"M",)" + std::string(c.item) + "}]";
        auto movies = XtreamClient::create_playlist("http://panel.example", "ana", answers);
        ASSERT_EQ(movies.playlist.channels.size(), 1u);
        EXPECT_EQ(movies.playlist.channels[0].search_terms(), c.movie_words);
    }
}

// The catalogue reader made room for every announced record before reading
// any: 10 MB of "1," asked for 2.2 GB and then loaded nothing.
TEST(ReaderFaults, DamagedCatalogueIsSizedByWhatIsRead)
{
    if (fuzz::UNDER_ADDRESS_SANITIZER)
        GTEST_SKIP() << "measured in the plain build";
    constexpr size_t RECORDS = 1000000;
    std::string text = R"({"playlist_name":"Dañada","channels":[)";
    for (size_t i = 0; i < RECORDS; ++i)
        text += i ? ",1" : "1";
    text += "]}";
    const auto folder = test::test_root() / "damaged";
    test::write_file(folder / "library.json", text);

    // The peak is measured from here on.
    if (!fuzz::reset_peak_memory())
        GTEST_SKIP() << "the peak resident size cannot be reset here";
    long before = fuzz::memory_status_kib("VmRSS:");
    Library library(folder);
    long growth_mib = (fuzz::memory_status_kib("VmHWM:") - before) / 1024;

    EXPECT_TRUE(library.channels().empty());
    EXPECT_EQ(library.playlist_name, "Dañada");
    // A channel is over 400 bytes: sized by the announced records this would
    // be 400 MiB and more; reading them needs a few bytes each.
    EXPECT_LT(growth_mib, 120) << "peak growth in MiB";
}

} // namespace
} // namespace orvalis
