// Writes the first corpus of every harness: the shared sample playlists and
// provider answers, and the files the program itself writes.
//
//   fuzz_write_seeds CORPUS_DIR FIXTURES_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "catalog/m3u_reader.h"
#include "downloads/download_manager.h"
#include "fuzz/checks.h"
#include "providers/xtream_client.h"
#include "state/library.h"

namespace fs = std::filesystem;
using namespace orvalis;

namespace {

// Larger samples only slow every run down: libFuzzer grows inputs up to the
// largest seed.
constexpr uintmax_t LARGEST_SEED = 128 * 1024;

// A file that cannot be opened gives an empty string, not an exception: the stream only sets its
// fail bits. fs::copy_file, used for the seeds taken over unchanged, throws instead.
std::string slurp(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first, so a caller may name a file in a folder that does not exist yet,
// as seed_downloads does. Truncating lets a second run replace a seed instead of adding to it.
void put(const fs::path &file, std::string_view bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void seed_playlists(const fs::path &corpus, const fs::path &fixtures)
{
    // The tree is flattened: each sample keeps only its file name, so of two with the same name in
    // different subfolders the one visited last stays.
    for (const auto &entry : fs::recursive_directory_iterator(fixtures / "m3u"))
        if (entry.is_regular_file() && entry.path().extension() != ".md" &&
            entry.file_size() <= LARGEST_SEED)
            fs::copy_file(entry.path(), corpus / "playlist" / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
}

void seed_provider(const fs::path &corpus, const fs::path &fixtures)
{
    const fs::path xtream = fixtures / "xtream";
    // The first byte tells the harness which answer the rest stands for.
    const std::pair<char, const char *> lists[] = {
        {1, "ektotv-get_live_categories.json"}, {2, "ektotv-get_live_streams.json"},
        {3, "ektotv-get_live_categories.json"}, {4, "ektotv-get_vod_streams.json"},
        {5, "ektotv-get_live_categories.json"}, {6, "ektotv-get_series.json"}};
    // The slot goes in twice, in different forms: std::to_string promotes it to int for the file
    // name, while std::string(1, slot) makes the raw byte. Slot 1 gives a file named
    // "1-ektotv-get_live_categories.json" whose first byte is 0x01, not the digit '1' (0x31).
    for (const auto &[slot, name] : lists)
        put(corpus / "xtream_lists" / (std::to_string(slot) + "-" + name),
            std::string(1, slot) + slurp(xtream / name));
    // Slot 0 is put together from two fixtures, as the members of one JSON object. Its leading
    // byte needs the count constructor: a "\0" literal would be read as a C string and add
    // nothing.
    put(corpus / "xtream_lists" / "0-account.json",
        std::string(1, '\0') + R"({"user_info":)" + slurp(xtream / "ektotv-user_info.json") +
            R"(,"server_info":)" + slurp(xtream / "ektotv-server_info.json") + "}");
    // This harness gets the answer as it is, with no selector byte in front.
    fs::copy_file(xtream / "ektotv-get_series_info.json",
                  corpus / "xtream_episodes" / "ektotv-get_series_info.json",
                  fs::copy_options::overwrite_existing);
}

void seed_library(const fs::path &corpus, const fs::path &fixtures)
{
    const fs::path folder = fuzz::scratch() / "seed-library";
    {
        // The inner scope ends this Library before another opens the same folder. The copy relies
        // on the catalogue being on disk once replace returns.
        Library library(folder, fs::path());
        library.replace(load_file(fixtures / "m3u" / "edge" / "iptv-playlist-parser-base.m3u"));
        fs::copy_file(library.path, corpus / "library_catalog" / "m3u-library.json",
                      fs::copy_options::overwrite_existing);
    }
    XtreamResult result = XtreamClient::create_playlist("http://panel.example:8080", "ana",
                                                        fuzz::fixture_answers(fixtures));
    Library library(folder, fs::path());
    library.replace(std::move(result.playlist), result.profile);
    fs::copy_file(library.path, corpus / "library_catalog" / "provider-library.json",
                  fs::copy_options::overwrite_existing);
    {
        // The snapshot the program keeps of that catalogue.
        Library kept(folder, folder / "library.snapshot");
        // Nothing is put into `kept` here: it saves the catalogue it found in the folder. The
        // flush must come before the copy, which throws when the snapshot file is not there.
        kept.save_catalog();
        kept.flush();
        fs::copy_file(kept.snapshot_path, corpus / "library_snapshot" / "provider.snapshot",
                      fs::copy_options::overwrite_existing);
    }

    // The state marks the catalogue the state harness reads beside it.
    library.replace(fuzz::sample_playlist());
    for (Catalog::Index i = 0; i < library.channels().size(); ++i)
        library.toggle_favorite(library.channels()[i].id_text());
    // Index 1 is read unchecked, so the sample playlist must hold at least two channels.
    library.mark_played(library.channels()[1].id_text());
    library.remember_playback_position(library.channels()[1].id_text(), 120.5, 5400);
    library.remember_group_filter("kind:live", "Noticias");
    library.remember_download_dir("~/Vídeos");
    library.remember_download_folders("Cine", "Series de TV");
    library.volume = 0.75;
    // Saved after the last change, so that the copied state holds them all, `volume` included,
    // which is a plain field set directly.
    library.save_state();
    fs::copy_file(library.state_path, corpus / "library_state" / "state.json",
                  fs::copy_options::overwrite_existing);
}

void seed_downloads(const fs::path &corpus)
{
    const fs::path folder = fuzz::scratch() / "seed-downloads";
    const fs::path video = folder / "Película (2024).mkv";
    // The file must exist before adopt is given its path.
    put(video, "not really a video");
    DownloadOptions options;
    options.root = folder / "downloaded";
    auto manager = DownloadManager::create(
        folder / "downloads.json", [](const std::string &) { return std::string(); }, {}, options);
    manager->load(false);
    manager->adopt(video);
    DownloadRequest request;
    request.id = "0123456789abcdef";
    request.title = "Episodio 1";
    request.source = "xtream://series/7.mkv";
    request.extension = "mkv";
    request.kind = "episode";
    request.series = "Serie";
    request.season = "Temporada 1";
    manager->enqueue(request);
    manager->pause(request.id);
    // The manager is shut down before the copy, so that the seed is the list as it leaves it.
    manager->shutdown(0);
    fs::copy_file(folder / "downloads.json", corpus / "downloads" / "downloads.json",
                  fs::copy_options::overwrite_existing);
}

// The first byte is the size of the pieces the harness feeds the rest in:
// one byte at a time, and a few dozen.
void seed_guides(const fs::path &corpus, const fs::path &fixtures)
{
    // Each guide is written twice: "guide.xml" becomes "0-guide.xml" and "47-guide.xml" (0x2f is
    // 47). The size limit is checked before the extra byte, so a seed may reach 131073 bytes.
    for (const auto &entry : fs::directory_iterator(fixtures / "xmltv"))
        if (entry.is_regular_file() && entry.path().extension() == ".xml" &&
            entry.file_size() <= LARGEST_SEED)
            for (char piece : {'\0', '\x2f'})
                put(corpus / "xmltv" /
                        (std::to_string(int(piece)) + "-" + entry.path().filename().string()),
                    std::string(1, piece) + slurp(entry.path()));
}

} // namespace

// Exits with 2 for a wrong argument count, 1 when a step throws and 0 when all seeds are written.
int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_write_seeds CORPUS_DIR FIXTURES_DIR\n");
        return 2;
    }
    const fs::path corpus = argv[1], fixtures = argv[2];
    try {
        // Must run before the seeding: fs::copy_file creates no folders. The folder names spelled
        // out in the functions above therefore have to match the reader names.
        for (const fuzz::Reader &reader : fuzz::READERS)
            fs::create_directories(corpus / reader.name);
        seed_playlists(corpus, fixtures);
        seed_provider(corpus, fixtures);
        seed_library(corpus, fixtures);
        seed_downloads(corpus);
        seed_guides(corpus, fixtures);
    } catch (const std::exception &error) {
        // The first exception ends the run; seeds written before it stay in the corpus.
        std::fprintf(stderr, "fuzz_write_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
