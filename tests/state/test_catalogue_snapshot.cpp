// The catalogue's snapshot in the cache folder: a start that takes it gives
// exactly what library.json gives, and one that cannot trust it reads
// library.json instead.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/snapshot_file.h"
#include "catalog/m3u_reader.h"
#include "fuzz/checks.h"
#include "providers/xtream_client.h"
#include "state/library.h"
#include "state/library_text.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::read_file;
using test::write_file;

namespace {

const fs::path FIXTURES = ORVALIS_FIXTURES_DIR;

fs::path folder()
{
    return test::test_root() / "data" / "orvalis";
}

Playlist provider_playlist(ProviderProfile &profile)
{
    XtreamResult result = XtreamClient::create_playlist("http://panel.example:8080", "ana",
                                                        fuzz::fixture_answers(FIXTURES));
    profile = result.profile;
    return std::move(result.playlist);
}

// Every entry in its record form, as to_channels gives it.
std::vector<std::string> records(const Catalog &catalog)
{
    std::vector<std::string> texts;
    for (const Channel &channel : to_channels(catalog)) {
        JsonWriter out;
        channel.to_dict(out, false);
        texts.push_back(out.take());
    }
    return texts;
}

// Stores `playlist` with a few entries marked, and waits for its snapshot.
void store(Playlist playlist, ProviderProfile profile = {})
{
    playlist.guide_addresses = {"http://guide.example/epg.xml",
                                "http://user:secret@guide.example/epg.xml"};
    Library library;
    library.replace(std::move(playlist), profile);
    const Catalog &catalog = library.channels();
    // Each mark writes the state file: a score of them, spread out.
    for (Catalog::Index i = 0; i < catalog.size(); i += std::max<size_t>(1, catalog.size() / 20)) {
        library.toggle_favorite(catalog[i].id_text());
        library.mark_played(catalog[i].id_text());
    }
    library.flush();
    ASSERT_TRUE(fs::exists(library.snapshot_path));
}

// The words a search would be typed with: a name's first word, a group's,
// and two words at once.
std::vector<std::vector<std::string>> searches(const Catalog &catalog)
{
    std::vector<std::vector<std::string>> terms = {{}, {"tv"}, {"pelicula"}, {"zzzz"}};
    for (Catalog::Index i = 0; i < catalog.size(); i += std::max<size_t>(1, catalog.size() / 7)) {
        std::vector<std::string> words = search_tokens(catalog[i].name());
        std::vector<std::string> group = search_tokens(catalog[i].group());
        if (!words.empty())
            terms.push_back({words.front()});
        if (!words.empty() && !group.empty())
            terms.push_back({words.back(), group.front()});
    }
    return terms;
}

// Everything a start gives: entries, marks, the head of the file, search
// answers and the files written back.
void expect_same_library(const Library &a, const Library &b)
{
    EXPECT_EQ(records(a.channels()), records(b.channels()));
    EXPECT_EQ(a.playlist_name, b.playlist_name);
    EXPECT_EQ(a.source, b.source);
    EXPECT_EQ(a.guide_addresses, b.guide_addresses);
    EXPECT_EQ(*a.provider(), *b.provider());
    EXPECT_EQ(a.sidebar_width, b.sidebar_width);
    EXPECT_EQ(a.show_adult, b.show_adult);
    for (Catalog::Index i = 0; i < a.channels().size(); ++i) {
        ASSERT_EQ(a.is_favorite(i), b.is_favorite(i)) << i;
        ASSERT_EQ(a.last_played(i), b.last_played(i)) << i;
        ASSERT_EQ(a.channels()[i].id(), b.channels()[i].id()) << i;
        ASSERT_EQ(a.channels()[i].is_adult(), b.channels()[i].is_adult()) << i;
    }
    EXPECT_EQ(a.channels().group_count(), b.channels().group_count());
    for (const std::vector<std::string> &terms : searches(a.channels()))
        EXPECT_EQ(a.channels().search(terms), b.channels().search(terms)) << terms.size();
    EXPECT_EQ(a._catalog_json(), b._catalog_json());
    EXPECT_EQ(a._state_json(), b._state_json());
}

TEST(CatalogueSnapshot, GivesWhatLibraryJsonGivesOnRealPlaylists)
{
    std::vector<fs::path> playlists;
    for (const auto &item : fs::directory_iterator(FIXTURES / "m3u"))
        if (item.path().extension() == ".m3u")
            playlists.push_back(item.path());
    playlists.push_back(FIXTURES / "m3u" / "edge" / "free-iptv-is-latin1-crlf.m3u");
    playlists.emplace_back(); // the provider sample
    for (const fs::path &playlist : playlists) {
        SCOPED_TRACE(playlist.filename().string());
        ProviderProfile profile;
        Playlist read;
        try {
            read = playlist.empty() ? provider_playlist(profile) : load_file(playlist);
        } catch (const PlaylistError &) {
            continue; // a list of lists: no catalogue to keep
        }
        store(std::move(read), profile);
        Library from_json(folder(), fs::path());
        Library from_snapshot;
        ASSERT_FALSE(from_json.catalogue_from_snapshot());
        ASSERT_TRUE(from_snapshot.catalogue_from_snapshot());
        ASSERT_GT(from_snapshot.channels().size(), 0u);
        expect_same_library(from_json, from_snapshot);
        // The address with a password stays out of the snapshot as of the file.
        EXPECT_EQ(from_snapshot.guide_addresses.size(), 1u);
    }
}

TEST(CatalogueSnapshot, IsReadOnlyWhileLibraryJsonStaysTheSame)
{
    store(load_file(FIXTURES / "m3u" / "kodinerds-radio-at.m3u"));
    Library library;
    ASSERT_TRUE(library.catalogue_from_snapshot());

    // Edited by hand, the size kept: the snapshot is stale.
    std::string text = read_file(library.path);
    size_t at = text.find("\"name\":\"");
    while (at != std::string::npos && !g_ascii_isalpha(text[at + 8]))
        at = text.find("\"name\":\"", at + 1);
    ASSERT_NE(at, std::string::npos);
    text[at + 8] = static_cast<char>(text[at + 8] ^ 0x20);
    {
        std::fstream file(library.path, std::ios::in | std::ios::out | std::ios::binary);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    Library edited;
    EXPECT_FALSE(edited.catalogue_from_snapshot());
    EXPECT_NE(records(edited.channels()), records(library.channels()));
    edited.flush();
    // The JSON start wrote the snapshot anew.
    Library again;
    EXPECT_TRUE(again.catalogue_from_snapshot());
    EXPECT_EQ(again.channels()[0].name(), edited.channels()[0].name());

    // A new catalogue replaces it; no catalogue file, no snapshot.
    again.replace(load_file(FIXTURES / "m3u" / "kodinerds-radio-at.m3u"));
    again.flush();
    Library replaced;
    EXPECT_TRUE(replaced.catalogue_from_snapshot());
    EXPECT_EQ(records(replaced.channels()), records(again.channels()));
    fs::remove(replaced.path);
    Library deleted;
    EXPECT_TRUE(deleted.channels().empty());
    EXPECT_FALSE(fs::exists(deleted.snapshot_path));
}

TEST(CatalogueSnapshot, ADamagedSnapshotIsPassedOver)
{
    store(load_file(FIXTURES / "m3u" / "edge" / "iptv-playlist-parser-base.m3u"));
    Library reference(folder(), fs::path());
    const fs::path snapshot = default_snapshot_path(folder());
    const std::string whole = read_file(snapshot);
    ASSERT_FALSE(whole.empty());
    auto expect_passed_over = [&](const std::string &damaged, const std::string &what) {
        write_file(snapshot, damaged);
        Library library;
        ASSERT_FALSE(library.catalogue_from_snapshot()) << what;
        ASSERT_EQ(records(library.channels()), records(reference.channels())) << what;
        ASSERT_EQ(library.playlist_name, reference.playlist_name) << what;
    };
    // Cut everywhere in the header and small values, then in steps through
    // the rest; bytes changed the same way.
    for (size_t cut = 0; cut < whole.size(); cut += cut < 200 ? 1 : 13)
        expect_passed_over(whole.substr(0, cut), "cut at " + std::to_string(cut));
    for (size_t at = 0; at < whole.size(); at += at < 200 ? 1 : 11) {
        std::string changed = whole;
        changed[at] = static_cast<char>(~changed[at]);
        expect_passed_over(changed, "byte " + std::to_string(at));
    }
    expect_passed_over(whole + std::string(64, '\0'), "longer");
    // One of an older format, made from this very library.json.
    SnapshotWriter older;
    older.text(reference.playlist_name);
    older.write(snapshot, 0, *file_identity(reference.path));
    expect_passed_over(read_file(snapshot), "older format");
    expect_passed_over({}, "empty");
}

} // namespace
