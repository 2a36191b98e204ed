/*
 * Runs arbitrary bytes through the program's readers of outside data and aborts the process once a
 * result breaks a stated property. Each public check turns the bytes into a reader's input,
 * directly or as a file below scratch(), runs the reader and passes what comes out to the shared
 * helpers in the unnamed namespaces. Several checks also save what was read, read that again and
 * compare, so a writer that loses something shows up as well as a reader that lets something in.
 * Typed errors of the playlist and provider readers end a check quietly, while a broken property
 * goes to broken(), which does not return. The scratch files have fixed names, so one kind of
 * check cannot run twice at once in a process.
 */
#include "fuzz/checks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "base/json_writer.h"
#include "catalog/m3u_reader.h"
#include "downloads/download_manager.h"
#include "guide/guide_database.h"
#include "guide/guide_writer.h"
#include "guide/xmltv_reader.h"
#include "providers/xtream_client.h"
#include "providers/xtream_text.h"
#include "state/library.h"

namespace fs = std::filesystem;

namespace orvalis::fuzz {
namespace {

// Callers rely on this never returning: they go on to index or dereference what they have just
// tested. The views are printed with explicit lengths because a string_view need not end in NUL,
// and an empty detail drops its colon too. abort() skips the atexit handlers, so the files written
// for the failing input stay on disk.
[[noreturn]] void broken(std::string_view reader, std::string_view promise,
                         std::string_view detail = {})
{
    std::fprintf(stderr, "broken promise of %.*s: %.*s%s%.*s\n", int(reader.size()), reader.data(),
                 int(promise.size()), promise.data(), detail.empty() ? "" : ": ",
                 int(detail.size()), detail.data());
    std::abort();
}

// NUL is a character like any other here (g_utf8_validate refuses it).
bool is_utf8(std::string_view text)
{
    return simdjson::validate_utf8(text.data(), text.size());
}

} // namespace

const fs::path &scratch()
{
    static const fs::path folder = [] {
        // mkdtemp() replaces the six X in place, so the pattern must be a writable string, and the
        // path is built from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "orvalis-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            broken("checks", "a scratch folder can be made");
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(scratch(), ignored);
        });
        return fs::path(pattern);
    }();
    return folder;
}

namespace {

void put(const fs::path &file, std::string_view bytes)
{
    fs::create_directories(file.parent_path());
    // Truncating matters because the names are reused: a shorter input must not keep the tail of a
    // longer one before it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        broken("checks", "a scratch file can be written", file.string());
}

void remove_file(const fs::path &file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

// ---------------------------------------------------------------- channels

std::vector<std::pair<std::string_view, const std::string *>> texts_of(const Channel &c)
{
    // The pairs point into `c`, so the result must not outlive it. same_channel() pairs two of
    // these lists by position, which works because the order is fixed. A text left out here is
    // neither checked for UTF-8 nor compared.
    return {{"name", &c.name},
            {"url", &c.url},
            {"group", &c.group},
            {"logo", &c.logo},
            {"tvg_id", &c.tvg_id},
            {"number", &c.number},
            {"content_type", &c.content_type},
            {"plot", &c.plot},
            {"rating", &c.rating},
            {"release_date", &c.release_date},
            {"search_terms", &c.search_terms}};
}

std::string describe(const Channel &c)
{
    // Cut at 60 bytes to keep the message short; the cut may fall inside a character, which is
    // harmless in a message.
    return "\"" + c.name.substr(0, 60) + "\" " + c.url.substr(0, 60);
}

void same_channel(std::string_view reader, const Channel &a, const Channel &b)
{
    // Both lists come from texts_of() and so have the same length and order, which lets one index
    // serve for both. The field name goes into the message, so a failure tells which text was
    // changed.
    auto left = texts_of(a), right = texts_of(b);
    for (size_t i = 0; i < left.size(); ++i)
        if (*left[i].second != *right[i].second)
            broken(reader, "a channel reads back equal", left[i].first);
    if (a.favorite != b.favorite || a.last_played != b.last_played)
        broken(reader, "a channel's marks read back equal", describe(a));
    if (a.id() != b.id() || a.is_adult() != b.is_adult())
        broken(reader, "a channel's identifier and adult flag read back equal", describe(a));
}

// Every entry has a name and an address (where the source demands them), its
// texts are UTF-8, and it survives the record form the Library stores.
void check_channel(std::string_view reader, const Channel &channel, bool needs_name)
{
    for (const auto &[field, text] : texts_of(channel))
        if (!is_utf8(*text))
            broken(reader, "texts are valid UTF-8", field);
    // A name of nothing but ASCII blanks counts as missing, while the address only has to be
    // non-empty.
    if (needs_name && (trim_ascii(channel.name).empty() || channel.url.empty()))
        broken(reader, "every entry has a name and an address", describe(channel));
    const std::string &id = channel.id();
    // The length is tested as well as the digits, since find_first_not_of() gives npos for an
    // empty string too. Capital letters are refused: "00ff00ff00ff00ff" passes, "00FF00FF00FF00FF"
    // does not.
    if (id.size() != 16 || id.find_first_not_of("0123456789abcdef") != std::string::npos)
        broken(reader, "an identifier is 16 hexadecimal digits", id);

    JsonWriter out;
    channel.to_dict(out);
    // The parser owns the parsed document and `record` only points into it, so the parser has to
    // live until from_dict() has run.
    simdjson::dom::parser parser;
    simdjson::dom::element record;
    if (parser.parse(out.str()).get(record) != simdjson::SUCCESS)
        broken(reader, "the record form is JSON", describe(channel));
    same_channel(reader, channel, Channel::from_dict(record));
}

// The compact store gives back what the record type holds, agrees with it
// on the identifier, the adult flag and search, and finds the entry by the
// first and last words of its search text.
void check_entry(std::string_view reader, const Catalog &catalog, Catalog::Index index,
                 bool needs_name)
{
    EntryView entry = catalog[index];
    Channel channel = entry.channel();
    check_channel(reader, channel, needs_name);
    Channel fresh = channel;
    // The store and the record type reach the identifier separately, so this comparison catches
    // the two drifting apart.
    if (entry.id_text() != fresh.id())
        broken(reader, "the store's identifier is the record's", describe(channel));
    // An entry whose text yields no words cannot be looked up by one, and front() and back() below
    // need at least one element.
    std::vector<std::string> words = search_tokens(fresh.search_text());
    if (words.empty())
        return;
    // With a single word both terms are the same, which still has to match.
    std::vector<std::string> terms = {words.front(), words.back()};
    if (!catalog.matches_search(index, terms) || !fresh.matches_search(terms))
        broken(reader, "an entry is found by the words of its search text", describe(channel));
    // Only agreement is asked for, not a miss: "uno" becomes "unoqzx", and since an input may
    // contain even that, the two searches are compared with each other and not with false.
    std::vector<std::string> unknown = {words.front() + "qzx"};
    if (catalog.matches_search(index, unknown) != fresh.matches_search(unknown))
        broken(reader, "the store searches as the record type does", describe(channel));
}

void check_entries(std::string_view reader, const Catalog &catalog, bool needs_name)
{
    for (Catalog::Index i = 0; i < catalog.size(); ++i)
        check_entry(reader, catalog, i, needs_name);
}

// ---------------------------------------------------------------- library

std::string marked_catalogue()
{
    // The catalogue is written by Library itself, so check_library_state() puts its fuzzed state
    // beside a file in the form the program saves. The snapshot path is left empty, as in the
    // other checks that do not test snapshots.
    Library library(scratch() / "catalogue-maker", fs::path());
    library.replace(sample_playlist());
    return library._catalog_json();
}

void same_library(std::string_view reader, const Library &a, const Library &b)
{
    // The providers are compared by value through the pointers, as two libraries need not share
    // one provider object.
    if (a.playlist_name != b.playlist_name || a.source != b.source ||
        *a.provider() != *b.provider())
        broken(reader, "the catalogue's name, source and provider read back equal");
    // The sizes must agree before the loop, which reads `b` at the indices of `a`.
    if (a.channels().size() != b.channels().size())
        broken(reader, "every channel reads back");
    for (Catalog::Index i = 0; i < a.channels().size(); ++i) {
        same_channel(reader, a.channels()[i].channel(), b.channels()[i].channel());
        // Favourites and last played times are asked of the library by index here, besides the
        // fields that same_channel() compares in the records.
        if (a.is_favorite(i) != b.is_favorite(i) || a.last_played(i) != b.last_played(i))
            broken(reader, "a channel's marks read back equal");
    }
}

void check_state_values(std::string_view reader, const Library &library)
{
    if (library.playback_progress.size() > Library::MAX_PLAYBACK_PROGRESS ||
        library.group_filters.size() > Library::MAX_GROUP_FILTERS)
        broken(reader, "stored lists keep their limits");
    // The two ranges with fractions are written as a negated "inside" test so that NaN fails them:
    // each comparison with NaN is false, and `volume < 0.0 || volume > 2.0` would let it pass. The
    // bounds themselves are allowed, so a subtitle size of 8 or 60 is fine and 7 or 61 is not.
    if (!(library.volume >= 0.0 && library.volume <= 2.0) ||
        !(library.interface_scale >= 0.5 && library.interface_scale <= 2.0) ||
        library.subtitle_size < 8 || library.subtitle_size > 60 ||
        library.download_concurrency < 1 ||
        library.download_concurrency > Library::MAX_DOWNLOAD_CONCURRENCY ||
        library.sidebar_width < 236 || library.sidebar_width > 440)
        broken(reader, "settings are clamped to their ranges");
    for (const auto &[view, group] : library.group_filters)
        if (!is_utf8(view) || !is_utf8(group))
            broken(reader, "texts are valid UTF-8", "group_filters");
    for (const std::string *text : {&library.download_dir, &library.download_movies_dir,
                                    &library.download_series_dir, &library.subtitle_color})
        if (!is_utf8(*text))
            broken(reader, "texts are valid UTF-8", "a folder or colour");
}

// ---------------------------------------------------------------- downloads

std::shared_ptr<DownloadManager> download_manager(const fs::path &store)
{
    // Shared by both passes of check_downloads(). The root lies in the scratch folder and the
    // resolver answers each source with an empty string, so no real address is ever supplied.
    DownloadOptions options;
    options.root = scratch() / "downloaded";
    auto resolve = [](const std::string &) -> std::string { return {}; };
    return DownloadManager::create(store, resolve, {}, options);
}

void same_item(const DownloadItem &a, const DownloadItem &b)
{
    // The fields are listed by hand: one added to DownloadItem goes unchecked until it is added
    // here. Times are compared exactly, so digits lost on the way through the file count as a
    // difference.
    if (a.id != b.id || a.title != b.title || a.source != b.source || a.path != b.path ||
        a.kind != b.kind || a.series != b.series || a.season != b.season ||
        a.total_bytes != b.total_bytes || a.downloaded_bytes != b.downloaded_bytes ||
        a.status != b.status || a.code != b.code || a.message != b.message ||
        a.added_at != b.added_at || a.finished_at != b.finished_at || a.imported != b.imported)
        broken("downloads", "a stored item reads back equal", a.id);
}

// ---------------------------------------------------------------- provider

constexpr std::string_view SERVER = "http://panel.example:8080";
constexpr std::string_view ACCOUNT =
    R"({"user_info":{"auth":1,"status":"Active","allowed_output_formats":["m3u8"]}})";

// A word the item gives must be among the search words of an episode made
// from it: nothing is dropped on the way.
void check_episode_words(simdjson::dom::element root, const std::vector<Channel> &episodes)
{
    simdjson::dom::object seasons;
    // An error in any step of the chain is carried to the last get(), so a missing key and a value
    // of the wrong type both end here. Such an answer has no items to hold the reader to.
    if (root["episodes"].get_object().get(seasons) != simdjson::SUCCESS)
        return;
    for (auto [season, value] : seasons) {
        simdjson::dom::array items;
        if (value.get_array().get(items) != simdjson::SUCCESS)
            continue;
        for (simdjson::dom::element element : items) {
            simdjson::dom::object item;
            if (element.get_object().get(item) != simdjson::SUCCESS)
                continue;
            // The id is trimmed before it is compared, and an item without one is passed over, as
            // nothing ties it to an episode.
            std::string id(trim_ascii(field_text(item, "id")));
            if (id.empty())
                continue;
            // An item is matched to its episodes by season and id: id "7" in season "1" needs the
            // group "Temporada 1" and a tvg_id ending in ":episode:7". The text before the id
            // keeps "7" from matching ":episode:17". Several episodes can match when items repeat
            // an id within a season.
            std::vector<const Channel *> made;
            for (const Channel &episode : episodes)
                if (episode.group == "Temporada " + std::string(season) &&
                    episode.tvg_id.ends_with(":episode:" + id))
                    made.push_back(&episode);
            if (made.empty())
                broken("xtream_episodes", "every item with an id becomes an episode", id);
            // Search words may stand in the item itself or in its "info" object, so both are
            // searched; without such an object the item is the only source.
            std::vector<simdjson::dom::object> sources = {item};
            simdjson::dom::object info;
            if (item["info"].get_object().get(info) == simdjson::SUCCESS)
                sources.push_back(info);
            for (simdjson::dom::object source : sources)
                for (std::string_view field : SEARCH_METADATA_FIELDS) {
                    simdjson::dom::element given;
                    if (source.at_key(field).get(given) != simdjson::SUCCESS)
                        continue;
                    // A single value and a list are brought to one form: "Drama" and
                    // ["Drama","Comedia"] give one and two values. Lists inside a list are not
                    // opened, because the loop below skips whatever is not a string.
                    std::vector<simdjson::dom::element> values;
                    simdjson::dom::array list;
                    if (given.get_array().get(list) == simdjson::SUCCESS)
                        for (simdjson::dom::element each : list)
                            values.push_back(each);
                    else
                        values.push_back(given);
                    for (simdjson::dom::element word : values) {
                        if (!word.is_string())
                            continue;
                        // The unchecked access is allowed only because is_string() was tested just
                        // above.
                        std::string_view text = trim_ascii(word.get_string().value_unsafe());
                        // A blank word has nothing to keep and passes at once. Otherwise it is
                        // enough that one of the matching episodes holds it, since items with the
                        // same id cannot be told apart here. The test is for a substring, so "Ana"
                        // also passes where only "Anabel" was kept.
                        bool kept = text.empty();
                        for (const Channel *episode : made)
                            kept = kept || episode->search_terms.find(text) != std::string::npos;
                        if (!kept)
                            broken("xtream_episodes", "every search word of an item is kept",
                                   std::string(field) + " " + std::string(text));
                    }
                }
        }
    }
}

} // namespace

Playlist sample_playlist()
{
    std::vector<Channel> channels;
    for (const char *kind : {"live", "movie", "series", "episode"}) {
        // The reference is good only until the next emplace_back(), which may move the elements;
        // each turn finishes its channel first.
        Channel &channel = channels.emplace_back();
        channel.name = std::string("Entrada ") + kind;
        channel.url = std::string("http://127.0.0.1/") + kind;
        channel.content_type = kind;
    }
    return {"Prueba", {}, make_catalog(channels), {}};
}

void check_playlist(std::string_view bytes)
{
    // Decoding is judged before parsing, so its output must be valid UTF-8 even for input that
    // parse_m3u() then refuses.
    std::string text = decode_playlist(std::string(bytes));
    if (!is_utf8(text))
        broken("playlist", "decoded text is valid UTF-8");
    Playlist playlist;
    try {
        playlist = parse_m3u(text, "fuzz.m3u", "fuzz");
    } catch (const PlaylistError &) {
        return;
    }
    // Input without entries has to be refused with a PlaylistError, not returned as an empty
    // playlist.
    if (playlist.channels.empty())
        broken("playlist", "a playlist read without error has entries");
    check_entries("playlist", playlist.channels, true);
}

void check_library_catalog(std::string_view bytes)
{
    // Two folders keep the passes apart: the second library sees only the saved catalogue and
    // nothing that the first one may have left beside its own file.
    const fs::path first = scratch() / "catalog-a", second = scratch() / "catalog-b";
    put(first / "library.json", bytes);
    Library read(first, fs::path());
    // Names and addresses are not demanded of stored records here; the texts, the identifier, the
    // record form and the search still are.
    check_entries("library_catalog", read.channels(), false);
    std::string saved = read._catalog_json();
    put(second / "library.json", saved);
    Library again(second, fs::path());
    same_library("library_catalog", read, again);
    // The fuzzed bytes need not match what is saved from them, but the program's own output must
    // be stable: reading `saved` and saving again has to give the same text, byte for byte.
    if (again._catalog_json() != saved)
        broken("library_catalog", "a saved catalogue is saved again unchanged");
}

XtreamClient::Answers fixture_answers(const fs::path &fixtures)
{
    // A file that cannot be opened gives an empty string and no error, so a wrong folder shows up
    // only in the answers built from it.
    auto slurp = [&](const char *name) {
        std::ifstream in(fixtures / "xtream" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    XtreamClient::Answers answers;
    // The fixture holds just the inner object, so it is wrapped here into the shape of a whole
    // account answer.
    answers.account = R"({"user_info":)" + slurp("ektotv-user_info.json") + "}";
    answers.live_categories = slurp("ektotv-get_live_categories.json");
    answers.live_streams = slurp("ektotv-get_live_streams.json");
    answers.vod_streams = slurp("ektotv-get_vod_streams.json");
    answers.series = slurp("ektotv-get_series.json");
    return answers;
}

void check_library_snapshot(std::string_view bytes)
{
    // A catalogue file that does not read: whatever the start shows comes
    // from the snapshot.  Fuzzing builds pass over the snapshot's checksums
    // and source, which a fuzzer cannot mend.
    const fs::path folder = scratch() / "snapshot", snapshot = folder / "library.snapshot";
    // The comma expression writes the file as a side effect of initialising the static, so it
    // happens once per process. The content is never varied; only the snapshot beside it changes
    // from call to call.
    static const bool made = (put(folder / "library.json", "-"), true);
    (void)made;
    put(snapshot, bytes);
    Library read(folder, snapshot);
    // Its texts were checked when it was written: here every entry, search
    // and record must only stay within the store.
    const Catalog &catalog = read.channels();
    // An address cannot be longer than the whole input it was taken from, so a larger size means a
    // length that was not held to the snapshot. Building the Channel is part of the test, as it
    // reads the entry's texts out of the store.
    for (Catalog::Index i = 0; i < catalog.size(); ++i)
        if (catalog[i].channel().url.size() > bytes.size())
            broken("library_snapshot", "an entry's texts come from the snapshot");
    // One search with a single term and one with two, so that combining terms is tried as well.
    for (const std::vector<std::string> &terms :
         {std::vector<std::string>{"a"}, std::vector<std::string>{"tv", "e"}})
        if (catalog.search(terms).size() > catalog.size())
            broken("library_snapshot", "a search finds entries of the catalogue");
    if (!catalog.empty() && read._catalog_json().empty())
        broken("library_snapshot", "a catalogue read from its snapshot can be saved");
}

void check_library_state(std::string_view bytes)
{
    // Made once and put under both state files, so that marks in the state refer to the same
    // entries in both passes.
    static const std::string catalogue = marked_catalogue();
    const fs::path first = scratch() / "state-a", second = scratch() / "state-b";
    put(first / "library.json", catalogue);
    put(first / "state.json", bytes);
    Library read(first, fs::path());
    check_state_values("library_state", read);
    std::string saved = read._state_json();
    put(second / "library.json", catalogue);
    put(second / "state.json", saved);
    Library again(second, fs::path());
    // The states are compared as saved text, not field by field, so a setting that _state_json()
    // does not write is not covered here.
    if (again._state_json() != saved)
        broken("library_state", "a saved state reads back equal");
}

void check_xtream_lists(std::string_view bytes)
{
    // The first byte chooses the answer the rest stands for; the others stay
    // small and valid, so that the catalogue is not empty.
    XtreamClient::Answers answers;
    answers.account = ACCOUNT;
    answers.live_categories = R"([{"category_id":"1","category_name":"Noticias"}])";
    answers.live_streams = R"([{"stream_id":1,"name":"Uno","category_id":"1"}])";
    if (!bytes.empty()) {
        std::string answer(bytes.substr(1));
        // The cast keeps bytes above 127 from becoming negative, where the remainder would be
        // negative too and always fall to the default. For example, byte 9 gives 9 % 7 = 2 and
        // replaces the live streams. An empty input keeps the fixed answers.
        switch (static_cast<unsigned char>(bytes[0]) % 7) {
        case 0:
            answers.account = answer;
            break;
        case 1:
            answers.live_categories = answer;
            break;
        case 2:
            answers.live_streams = answer;
            break;
        case 3:
            answers.vod_categories = answer;
            break;
        case 4:
            answers.vod_streams = answer;
            break;
        case 5:
            answers.series_categories = answer;
            break;
        default:
            answers.series = answer;
            break;
        }
    }
    XtreamResult result;
    try {
        result = XtreamClient::create_playlist(SERVER, "ana", answers);
    } catch (const XtreamError &) {
        return;
    }
    const Catalog &catalog = result.playlist.channels;
    check_entries("xtream_lists", catalog, true);
    for (Catalog::Index i = 0; i < catalog.size(); ++i)
        if (!catalog[i].url().starts_with("xtream://"))
            broken("xtream_lists", "addresses are placeholders", catalog[i].url());
    for (const auto &[key, value] : result.profile)
        if (!is_utf8(value))
            broken("xtream_lists", "texts are valid UTF-8", key);
    if (!is_utf8(result.account_message))
        broken("xtream_lists", "texts are valid UTF-8", "account_message");
}

void check_xtream_episodes(std::string_view bytes)
{
    std::vector<Channel> episodes;
    try {
        episodes = read_series_episodes(SERVER, "ana", bytes);
    } catch (const XtreamError &) {
        return;
    }
    for (const Channel &episode : episodes) {
        check_channel("xtream_episodes", episode, true);
        if (!episode.url.starts_with("xtream://series/"))
            broken("xtream_episodes", "addresses are placeholders", episode.url);
    }
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The parser needs readable padding after the text, which the raw bytes do not promise, so
    // they are copied. A byte order mark is cut off first, three bytes in UTF-8.
    simdjson::padded_string json(bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes);
    // The reader has accepted these bytes by now, so a parse error here means that it took
    // something that is not JSON.
    if (parser.parse(json).get(root) != simdjson::SUCCESS)
        broken("xtream_episodes", "an answer that is not JSON is refused");
    check_episode_words(root, episodes);
}

void check_downloads(std::string_view bytes)
{
    const fs::path store = scratch() / "downloads" / "downloads.json";
    put(store, bytes);
    std::vector<DownloadItem> items;
    {
        // The first manager is shut down and its handle dropped before the second one opens the
        // same file. The items are copied out first, as they are checked and compared after it is
        // gone.
        auto manager = download_manager(store);
        // Without resuming: nothing may start a transfer.
        manager->load(false);
        items = manager->items();
        manager->shutdown(0);
    }
    if (items.size() > MAX_ITEMS)
        broken("downloads", "the list keeps its limit");
    for (const DownloadItem &item : items) {
        for (const std::string *text : {&item.id, &item.title, &item.source, &item.path,
                                        &item.series, &item.season, &item.message})
            if (!is_utf8(*text))
                broken("downloads", "texts are valid UTF-8", item.id);
        if (item.id.empty() || item.source.empty() || item.path.empty())
            broken("downloads", "every item has an id, a source and a path");
        if (item.is_active())
            broken("downloads", "nothing is active after a load without resuming", item.status);
        // The times are tested as "not at least zero", which also refuses NaN; `added_at < 0`
        // would miss it.
        if (item.total_bytes < 0 || item.downloaded_bytes < 0 || !(item.added_at >= 0) ||
            !(item.finished_at >= 0))
            broken("downloads", "sizes and times are not negative", item.id);
    }
    auto again = download_manager(store);
    again->load(false);
    std::vector<DownloadItem> read_back = again->items();
    again->shutdown(0);
    // Comparing the sizes first keeps the loop below within both lists, which are paired by
    // position; a changed order therefore counts as a difference too.
    if (read_back.size() != items.size())
        broken("downloads", "every saved item reads back");
    for (size_t i = 0; i < items.size(); ++i)
        same_item(items[i], read_back[i]);
    remove_file(store);
}

// ---------------------------------------------------------------- guide

namespace {

// What one pass over a document gave out, in the order in which the callbacks were called.
struct ReadXmltv {
    std::vector<GuideChannel> channels;
    std::vector<GuideProgramme> programmes;
    XmltvStats stats;
};

// `piece` must not be zero, or the loop would never move on; check_xmltv() passes at least 1 even
// for an empty document. The last piece may be shorter: 10 bytes in pieces of 4 are fed as 4, 4
// and 2.
ReadXmltv read_xmltv(std::string_view document, size_t piece, XmltvReaderOptions options)
{
    ReadXmltv out;
    // The callbacks write to `out` by reference, so it is declared before the reader and outlives
    // it.
    XmltvReader reader([&](GuideChannel &&c) { out.channels.push_back(std::move(c)); },
                       [&](GuideProgramme &&p) { out.programmes.push_back(std::move(p)); },
                       options);
    for (size_t at = 0; at < document.size(); at += piece)
        reader.feed(document.substr(at, piece));
    reader.finish();
    // The counts are taken after finish(), when the whole document has been dealt with.
    out.stats = reader.stats();
    return out;
}

bool same_programme(const GuideProgramme &a, const GuideProgramme &b)
{
    return a.channel == b.channel && a.start == b.start && a.stop == b.stop &&
           a.open_end == b.open_end && a.length == b.length && a.title == b.title &&
           a.sub_title == b.sub_title && a.description == b.description &&
           a.category == b.category && a.episode_num == b.episode_num && a.icon == b.icon;
}

void check_programme(const GuideProgramme &p)
{
    // The limits are in bytes, not characters, so a text in accented or non-Latin letters reaches
    // them sooner.
    const std::pair<const std::string *, size_t> texts[] = {
        {&p.channel, 512},  {&p.title, 512},       {&p.sub_title, 512}, {&p.description, 16384},
        {&p.category, 512}, {&p.episode_num, 512}, {&p.icon, 2048}};
    for (const auto &[text, limit] : texts) {
        if (!is_utf8(*text))
            broken("xmltv", "texts are valid UTF-8", text->substr(0, 60));
        if (text->size() > limit)
            broken("xmltv", "texts keep their limits", text->substr(0, 60));
    }
    if (p.channel.empty())
        broken("xmltv", "every programme names its channel");
    // An open end must have a stop of 0. Otherwise the stop may equal the start, for a programme
    // of no length, but may not lie before it.
    if (p.open_end ? p.stop != 0 : p.stop < p.start)
        broken("xmltv", "a programme ends after it starts", p.title.substr(0, 60));
}

// What was read, stored and read back: every channel's programmes in order
// and none overlapping another.
void check_stored_guide(const ReadXmltv &read)
{
    const fs::path path = scratch() / "guide" / "guide.sqlite";
    // Nothing in the guide has long ended, whatever its years.
    constexpr int64_t LONG_AGO = -(int64_t(1) << 50);
    {
        // The inner block ends the writer's life before the database is opened on the same path.
        // Channels and programmes are copied in the loops and the copies moved, because `read` is
        // const.
        GuideWriter writer(path, LONG_AGO);
        for (GuideChannel channel : read.channels)
            writer.add_channel(std::move(channel));
        for (GuideProgramme programme : read.programmes)
            writer.add_programme(std::move(programme));
        writer.commit("fuzz", static_cast<int64_t>(read.stats.skipped));
    }
    GuideDatabase guide(path);
    if (!guide.available())
        broken("xmltv", "a stored guide reads back");
    // Fewer is allowed, as storing may drop programmes; more would mean that some were made up or
    // stored twice.
    if (guide.info().programmes > static_cast<int64_t>(read.programmes.size()))
        broken("xmltv", "no programme is stored that was not read");
    std::vector<int64_t> keys;
    for (const GuideChannel &channel : guide.channels()) {
        keys.push_back(channel.key);
        // This is set once per channel, outside the loop over days, so the last programme of one
        // day is also compared with the first of the next. It points into `days`, which therefore
        // must outlive both loops. A programme may start exactly when the one before it stops: 10
        // to 12 followed by 12 is fine, followed by 11 is not.
        const GuideProgramme *before = nullptr;
        std::vector<GuideDay> days = guide.schedule(channel.key, LONG_AGO);
        for (const GuideDay &day : days)
            for (const GuideProgramme &p : day.programmes) {
                if (p.stop < p.start || (before && p.start < before->stop))
                    broken("xmltv", "a channel's programmes follow each other",
                           p.title.substr(0, 60));
                before = &p;
            }
    }
    // The results are dropped: these two queries only have to come back for whatever was stored.
    guide.now_and_next(keys, 0);
    guide.current_titles(0);
}

} // namespace

void check_xmltv(std::string_view bytes)
{
    if (bytes.empty())
        return;
    // Byte 0 gives pieces of 1 and byte 255 pieces of 256, so the size is never zero.
    size_t piece = 1 + static_cast<unsigned char>(bytes[0]);
    std::string_view document = bytes.substr(1);
    // The whole document by one parser; the pieces also cut into pieces of
    // their size, read side by side.
    ReadXmltv whole =
        read_xmltv(document, std::max<size_t>(document.size(), 1), XmltvReaderOptions{1});
    ReadXmltv pieces = read_xmltv(document, piece, XmltvReaderOptions{2, piece});
    // The counts are compared first because the loops below use indices of `whole` on `pieces`.
    // The skipped and fault counts must agree as well, so a cut inside a faulty stretch may not
    // change how it is reported.
    if (whole.programmes.size() != pieces.programmes.size() ||
        whole.channels.size() != pieces.channels.size() ||
        whole.stats.skipped != pieces.stats.skipped || whole.stats.faults != pieces.stats.faults ||
        whole.stats.first_fault != pieces.stats.first_fault)
        broken("xmltv", "pieces of any size read as the whole document");
    for (size_t i = 0; i < whole.programmes.size(); ++i)
        if (!same_programme(whole.programmes[i], pieces.programmes[i]))
            broken("xmltv", "pieces of any size read as the whole document",
                   whole.programmes[i].title.substr(0, 60));
    for (size_t i = 0; i < whole.channels.size(); ++i) {
        const GuideChannel &c = whole.channels[i];
        if (c.id != pieces.channels[i].id || c.display_names != pieces.channels[i].display_names)
            broken("xmltv", "pieces of any size read as the whole document", c.id);
        if (c.id.empty() || !is_utf8(c.id))
            broken("xmltv", "every channel has an id in UTF-8");
        for (const std::string &name : c.display_names)
            if (!is_utf8(name) || name.empty())
                broken("xmltv", "display names are valid UTF-8 and not empty");
    }
    if (whole.stats.programmes != whole.programmes.size() ||
        whole.stats.channels != whole.channels.size())
        broken("xmltv", "the counts tell what was handed on");
    // Checking one of the two readings is enough, since the programmes were found equal above.
    for (const GuideProgramme &programme : whole.programmes)
        check_programme(programme);
    check_stored_guide(whole);
}

} // namespace orvalis::fuzz
