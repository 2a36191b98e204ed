/*
 * Builds inputs that grow in step with a scale factor and pairs each with the reader that takes
 * it, so that a caller can compare the cost of a small and a large input of the same shape. Some
 * shapes add entries and others lengthen a single one, because a reader can be linear in one and
 * not in the other. Readers that work on files first write the bytes below scratch(), and what is
 * read is thrown away. The last two functions reset and read the memory figures that Linux keeps
 * for the process under /proc.
 */
#include "fuzz/growth.h"

#include <cstdio>
#include <fstream>

#include "catalog/m3u_reader.h"
#include "downloads/download_manager.h"
#include "fuzz/checks.h"
#include "guide/xmltv_reader.h"
#include "providers/xtream_client.h"
#include "state/library.h"

namespace fs = std::filesystem;

namespace orvalis::fuzz {
namespace {

// Base sizes: about a millisecond or more each in an optimised build, so
// that the eightfold input is well above timer noise and the whole check
// stays cheap.
constexpr int ENTRIES = 2000;
// Counts the parts within one entry, such as attributes, names or words of text, where ENTRIES
// counts whole entries.
constexpr int WORDS = 8000;

// The item maker is a plain function pointer, so a lambda given here cannot capture: each piece
// has to follow from its number alone, which also makes the inputs the same on each run.
std::string numbered(int count, std::string (*item)(int))
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += item(i);
    return out;
}

// Forms a JSON array with a comma before each item but the first: no items give "[]", two give
// "[a,b]".
std::string joined(int count, std::string (*item)(int))
{
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + item(i);
    return out + "]";
}

std::string name_list(int count)
{
    return joined(count, [](int i) { return "\"Actor " + std::to_string(i) + "\""; });
}

std::string playlist_entries(int scale)
{
    // At scale 1 this is 6 * 2000 = 12000 entries. They share 40 groups at any scale, so the
    // entries grow while the number of groups stays put.
    return "#EXTM3U\n" + numbered(6 * ENTRIES * scale, [](int i) {
               std::string n = std::to_string(i);
               return "#EXTINF:-1 tvg-id=\"c" + n + "\" tvg-name=\"Canal " + n +
                      "\" group-title=\"Grupo " + std::to_string(i % 40) + "\",Canal " + n +
                      "\nhttp://example.com/live/" + n + ".m3u8\n";
           });
}

std::string playlist_attributes(int scale)
{
    // All attributes stand on one line with different names, 160000 of them at scale 1, so a
    // lookup that walks the earlier ones would show as growth faster than the input.
    return "#EXTM3U\n#EXTINF:-1 " +
           numbered(20 * WORDS * scale,
                    [](int i) { return "x-" + std::to_string(i) + "=\"v\" "; }) +
           ",Canal\nhttp://example.com/1.m3u8\n";
}

void read_playlist(std::string_view bytes)
{
    // Errors are not caught here or in the other readers, so a shape has to be input that its
    // reader accepts.
    parse_m3u(decode_playlist(std::string(bytes)));
}

std::string library_records(int scale)
{
    return R"({"version":4,"playlist_name":"Lista","source":"","provider":{},"channels":)" +
           joined(ENTRIES * scale,
                  [](int i) {
                      std::string n = std::to_string(i);
                      return R"({"name":"Canal )" + n + R"(","url":"http://example.com/)" + n +
                             R"(.m3u8","group":"Grupo","tvg_id":"c)" + n +
                             R"(","content_type":"live","adult":false})";
                  }) +
           "}";
}

void put(const fs::path &file, std::string_view bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void read_library_catalog(std::string_view bytes)
{
    // Writing the file is part of the call and thus of what is measured; that share only grows
    // with the number of bytes.
    const fs::path folder = scratch() / "growth-catalog";
    put(folder / "library.json", bytes);
    Library library(folder, fs::path());
}

std::string state_marks(int scale)
{
    // The pieces have no brackets of their own, so unlike joined() the items bring their commas
    // along, and the brackets are added in the final text.
    auto ids = [](int count, std::string (*item)(int)) { return numbered(count, item); };
    // The keys have 16 decimal digits, the length and alphabet that check_channel() demands of
    // identifiers. The leading 1, 2 and 3 keep the keys of the three lists apart.
    std::string favorites = ids(ENTRIES * scale, [](int i) {
        return (i ? ",\"" : "\"") + std::to_string(1000000000000000 + i) + "\"";
    });
    std::string recent = ids(ENTRIES * scale, [](int i) {
        return (i ? ",\"" : "\"") + std::to_string(2000000000000000 + i) + "\":1700000000.5";
    });
    std::string progress = ids(ENTRIES / 2 * scale, [](int i) {
        return (i ? ",\"" : "\"") + std::to_string(3000000000000000 + i) +
               R"(":{"position":60,"duration":600,"updated":)" + std::to_string(i) + "}";
    });
    return R"({"version":7,"favorites":[)" + favorites + R"(],"recent":{)" + recent +
           R"(},"playback_progress":{)" + progress + "}}";
}

void read_library_state(std::string_view bytes)
{
    // Only state.json is written to this folder, so no catalogue takes part in the measurement.
    const fs::path folder = scratch() / "growth-state";
    put(folder / "state.json", bytes);
    Library library(folder, fs::path());
}

constexpr std::string_view ACCOUNT = R"({"user_info":{"auth":1}})";

std::string movie_list(int scale)
{
    return joined(ENTRIES / 2 * scale, [](int i) {
        std::string n = std::to_string(i);
        return R"({"stream_id":)" + n + R"(,"name":"Película )" + n + R"(","title":"Película )" +
               n + R"(","genre":"Drama","cast":"Actor )" + n +
               R"(","container_extension":"mkv","category_id":"1"})";
    });
}

std::string movie_cast(int scale)
{
    // A single movie whose cast is a list of 4000 names at scale 1, the counterpart to the many
    // small movies of movie_list().
    return R"([{"stream_id":1,"name":"Reparto","cast":)" + name_list(WORDS / 2 * scale) + "}]";
}

void read_movies(std::string_view bytes)
{
    XtreamClient::Answers answers;
    answers.account = ACCOUNT;
    // Only the account and the movies are filled in, so the work is that of the list under test.
    answers.vod_streams = std::string(bytes);
    XtreamClient::create_playlist("http://panel.example", "ana", answers);
}

std::string episode_list(int scale)
{
    return R"({"episodes":{"1":)" +
           joined(ENTRIES / 2 * scale,
                  [](int i) {
                      std::string n = std::to_string(i);
                      return R"({"id":")" + n + R"(","episode_num":)" + n +
                             R"(,"title":"Episodio )" + n +
                             R"(","info":{"plot":"Trama","genre":"Drama"}})";
                  }) +
           "}}";
}

std::string episode_cast(int scale)
{
    // The cast stands in the item itself, whereas episode_list() puts its plot and genre into
    // "info".
    return R"({"episodes":{"1":[{"id":"1","title":"Piloto","cast":)" +
           name_list(WORDS / 2 * scale) + "}]}}";
}

void read_episodes(std::string_view bytes)
{
    read_series_episodes("http://panel.example", "ana", bytes);
}

std::string download_items(int scale)
{
    return R"({"version":2,"items":)" +
           joined(2 * ENTRIES * scale,
                  [](int i) {
                      std::string n = std::to_string(i);
                      return R"({"id":"d)" + n + R"(","title":"Película )" + n +
                             R"(","source":"xtream://movie/)" + n + R"(.mkv","path":"/nowhere/)" +
                             n +
                             R"(.mkv","status":"paused","total_bytes":1000,"downloaded_bytes":10})";
                  }) +
           "}";
}

void read_downloads(std::string_view bytes)
{
    const fs::path store = scratch() / "growth-downloads" / "downloads.json";
    put(store, bytes);
    DownloadOptions options;
    options.root = scratch() / "growth-downloaded";
    auto manager = DownloadManager::create(
        store, [](const std::string &) { return std::string(); }, {}, options);
    // Loaded without resuming, as in check_downloads(), so that only reading the list is measured.
    manager->load(false);
}

std::string guide_programmes(int scale)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n" +
           numbered(ENTRIES * scale,
                    [](int i) {
                        char start[32];
                        // `%` and `/` are taken from left to right, so the hour is 10 + (i % 600)
                        // / 60: item 125 starts at 12:05. Hours stay within 10 to 19 and the times
                        // repeat every 600 items, which keeps them valid at any scale.
                        std::snprintf(start, sizeof start, "20240301%02d%02d00 +0100",
                                      10 + i % 600 / 60, i % 60);
                        return std::string("<programme start=\"") + start + "\" channel=\"c" +
                               std::to_string(i % 50) + "\"><title>Programa " + std::to_string(i) +
                               "</title><desc>Una descripción de la emisión.</desc></programme>\n";
                    }) +
           "</tv>\n";
}

std::string guide_text_of_one_programme(int scale)
{
    // The words are parted by runs of blanks and a line break, so any tidying of white space has
    // work to do all along one long text.
    return "<tv><programme start=\"20240301180000\" channel=\"c\"><desc>" +
           numbered(WORDS * scale, [](int i) { return "palabra" + std::to_string(i) + "  \n "; }) +
           "</desc></programme></tv>";
}

void read_guide(std::string_view bytes)
{
    // The callbacks discard what they are given, so the figures cover the reading and not the
    // keeping of results.
    XmltvReader reader([](GuideChannel &&) {}, [](GuideProgramme &&) {});
    reader.feed(bytes);
    reader.finish();
}

constexpr GrowthShape SHAPES[] = {
    {"playlist entries", playlist_entries, read_playlist},
    {"playlist attributes of one entry", playlist_attributes, read_playlist},
    {"library records", library_records, read_library_catalog},
    {"library state marks", state_marks, read_library_state},
    {"provider movies", movie_list, read_movies},
    {"provider cast of one movie", movie_cast, read_movies},
    {"provider episodes", episode_list, read_episodes},
    {"provider cast of one episode", episode_cast, read_episodes},
    {"download items", download_items, read_downloads},
    {"guide programmes", guide_programmes, read_guide},
    {"guide text of one programme", guide_text_of_one_programme, read_guide},
};

} // namespace

std::span<const GrowthShape> growth_shapes()
{
    // The span points to a constant with static storage and stays valid for the whole run.
    return SHAPES;
}

bool reset_peak_memory()
{
    // On Linux, writing 5 to this file sets the peak resident size (VmHWM) back to the present
    // one, so a later peak belongs to the work done since. The stream is a temporary, closed
    // before the function returns, so the byte is not left in its buffer.
    return static_cast<bool>(std::ofstream("/proc/self/clear_refs").write("5", 1));
}

// `field` should carry its colon: with "VmHWM:" a line "VmHWM: 5120 kB" leaves " 5120 kB", of
// which stol() skips the blank and stops at the unit, giving 5120. Without the colon stol() would
// meet it first and throw. A missing field or an unreadable file gives 0.
long memory_status_kib(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return 0;
}

} // namespace orvalis::fuzz
