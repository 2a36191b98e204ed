/*
 * Exercises the bookkeeping of the download manager: how its list is loaded, repaired, saved,
 * changed and limited. Most tests hold the queue with suspend(), so no worker can change a status
 * between an action and its assertion. Many write the store file by hand through store(), call
 * load(), and then compare the manager's items, the file read back from disk, or the change
 * reports. The order matters wherever files on disk are involved, because load(), enqueue() and
 * local_path() decide some statuses by whether the video file exists at that moment.
 */
#include <fstream>

#include <glib.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "base/language.h"
#include "downloads/download_error.h"
#include "downloads/download_manager.h"
#include "state/paths.h"
#include "tests/downloads/download_test_support.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using namespace orvalis::test;

namespace {

// The arguments are pasted in without JSON escaping, so ids, statuses and paths must hold no
// quotes or backslashes. Fields left out here, such as the byte counts and the kind, have to be
// filled in by load().
std::string stored_item(const std::string &id, const std::string &status, const std::string &path,
                        double finished_at = 0, double added_at = 1)
{
    return R"({"id":")" + id + R"(","title":"T )" + id + R"(","source":"http://127.0.0.1:9/)" + id +
           R"(.mkv","path":")" + path + R"(","status":")" + status + R"(","finished_at":)" +
           std::to_string(finished_at) + R"(,"added_at":)" + std::to_string(added_at) + "}";
}

// Joins the entries exactly as given, which lets a test slip in one that is not an object or has
// wrongly typed fields. It writes the file only; a manager sees the new list after its next
// load().
void store(const std::vector<std::string> &items)
{
    std::string text = R"({"version":2,"items":[)";
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? "," : "") + items[i];
    write_file(store_file(), text + "]}");
}

// An action that throws nothing gives "", so comparing with a message also fails when the refusal
// did not happen. Exceptions other than DownloadError pass through and fail the test.
std::string refusal(const std::function<void()> &action)
{
    try {
        action();
    } catch (const DownloadError &error) {
        return error.what();
    }
    return "";
}

// A manager whose queue is held, so nothing is transferred.
std::shared_ptr<DownloadManager> held_manager(std::shared_ptr<Reports> reports = nullptr)
{
    auto manager = make_manager(reports);
    // Suspended before the caller gets the manager, so there is no moment in which a worker could
    // take an item that is loaded or enqueued later.
    manager->suspend();
    return manager;
}

// The warnings of the downloads' log domain while it lives.
class Warnings
{
  public:
    Warnings()
    {
        // GLib keeps the raw `this` pointer for each call of the handler, so the object must stay
        // at its address until the destructor has removed the handler. Only this domain at warning
        // level is caught.
        _handler =
            g_log_set_handler("orvalis-downloads", G_LOG_LEVEL_WARNING, &Warnings::keep, this);
    }
    ~Warnings() { g_log_remove_handler("orvalis-downloads", _handler); }
    // Hands out a copy made under the lock, so the test can go through it while another thread
    // logs.
    std::vector<std::string> texts()
    {
        std::lock_guard lock(_mutex);
        return _texts;
    }

  private:
    // Static because GLib takes a plain C function; the object comes back through the user data
    // pointer. GLib calls it on the thread that logs, hence the lock.
    static void keep(const char *, GLogLevelFlags, const char *message, void *self)
    {
        auto *warnings = static_cast<Warnings *>(self);
        std::lock_guard lock(warnings->_mutex);
        warnings->_texts.emplace_back(message);
    }
    std::mutex _mutex;
    std::vector<std::string> _texts;
    guint _handler = 0;
};

// Reads the ids from disk rather than from the manager, to show what a save really wrote. An
// absent file, broken JSON or a missing "items" array gives the single entry "unreadable", which
// cannot be mistaken for an empty list.
std::vector<std::string> stored_ids()
{
    simdjson::dom::parser parser;
    std::vector<std::string> ids;
    simdjson::dom::element root;
    simdjson::dom::array items;
    // simdjson's get() returns an error code, and zero means success. The `||` stops at a failed
    // load, so root is not used unless it was filled.
    if (parser.load(store_file().string()).get(root) || root["items"].get(items))
        return {"unreadable"};
    for (simdjson::dom::element item : items) {
        std::string_view id;
        // The view points into the parser's memory; emplace_back makes an owned string of it
        // before the parser goes away. Entries without a text id are skipped.
        if (!item["id"].get(id))
            ids.emplace_back(id);
    }
    return ids;
}

} // namespace

// Six entries go in and three come out. The bare string, "b" without a path and "c" with a blank
// path are dropped; "a", "d" and "e" survive with each odd field replaced or converted on its own,
// so one bad value does not cost the whole entry.
TEST(DownloadManager, LoadReadsLeniently)
{
    fs::path file = test_root() / "f.mkv";
    write_file(file, "x");
    store({R"("not an object")",
           R"({"id":"  a ","source":"s","path":" /p/a.mkv ","status":"weird","kind":"tv",
               "total_bytes":"2048","downloaded_bytes":-5,"added_at":"1e3","finished_at":"nan",
               "imported":"yes","series":"S","season":"T1","code":"ORV-D202","message":"m"})",
           R"({"id":"b","source":"s"})", R"({"id":"c","source":"s","path":"   "})",
           R"({"id":"d","source":"s","path":"/p/d.mkv","title":"","status":"","imported":0,
               "total_bytes":12.9,"downloaded_bytes":true})",
           R"({"id":"e","source":"s","path":")" + file.string() + R"(","status":"missing",
               "kind":"episode","imported":[1]})"});
    auto manager = held_manager();
    manager->load();
    auto items = manager->items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, "a");
    EXPECT_EQ(items[0].path, "/p/a.mkv");
    // An unknown status falls back to "queued" and, below, an unknown kind to "movie".
    EXPECT_EQ(items[0].status, "queued");
    EXPECT_EQ(items[0].kind, "movie");
    EXPECT_EQ(items[0].title, "Sin título");
    // Numbers are accepted as text too: "2048" gives 2048 and "1e3" gives 1000. A negative size
    // becomes 0, and so does the text "nan", which would otherwise spoil later comparisons of
    // times.
    EXPECT_EQ(items[0].total_bytes, 2048);
    EXPECT_EQ(items[0].downloaded_bytes, 0);
    EXPECT_EQ(items[0].added_at, 1000.0);
    EXPECT_EQ(items[0].finished_at, 0.0);
    // The flag is read by truthiness, not by type: "yes" and [1] count as true, 0 as false.
    EXPECT_TRUE(items[0].imported);
    EXPECT_EQ(items[0].code, "ORV-D202");
    // Fractions are cut, not rounded: 12.9 gives 12. A boolean is not taken as a number, so `true`
    // gives 0 and not 1.
    EXPECT_EQ(items[1].total_bytes, 12);
    EXPECT_EQ(items[1].downloaded_bytes, 0);
    EXPECT_FALSE(items[1].imported);
    // Stored as "missing", but its file was written above, so loading turns it into "done".
    EXPECT_EQ(items[2].status, "done");
    EXPECT_EQ(items[2].kind, "episode");
    EXPECT_TRUE(items[2].imported);

    // The first round starts with three items in memory, so it also shows that a load that fails
    // empties the list instead of keeping the old one. An object or a broken array under "items"
    // counts as damage as well.
    for (const char *damaged : {"", "{", "[1,2]", R"({"items":{}})", R"({"items":[}")"}) {
        write_file(store_file(), damaged);
        manager->load();
        EXPECT_TRUE(manager->items().empty()) << damaged;
    }
    fs::remove(store_file());
    manager->load();
    EXPECT_TRUE(manager->items().empty());
}

// Two rules are checked together. Unfinished items ("running", "queued") become "queued" or
// "paused" depending on auto_resume. "done" and "missing" follow the disk in both cases: "don" has
// no file and becomes "missing", "mis" has one and becomes "done". A paused item stays as it is,
// although its file is absent.
TEST(DownloadManager, LoadRepairsStatuses)
{
    fs::path present = test_root() / "present.mkv";
    write_file(present, "x");
    std::string gone = (test_root() / "gone.mkv").string();
    std::vector<std::string> stored = {
        stored_item("run", "running", gone), stored_item("que", "queued", gone),
        stored_item("don", "done", gone), stored_item("mis", "missing", present.string()),
        stored_item("pau", "paused", gone)};
    struct Case {
        bool auto_resume;
        std::vector<std::string> statuses;
    } cases[] = {{true, {"queued", "queued", "missing", "done", "paused"}},
                 {false, {"paused", "paused", "missing", "done", "paused"}}};
    for (const Case &c : cases) {
        // Written again for each case, so the second one does not depend on what the first manager
        // left in the file.
        store(stored);
        auto manager = held_manager();
        manager->load(c.auto_resume);
        std::vector<std::string> statuses;
        for (const auto &item : manager->items())
            statuses.push_back(item.status);
        EXPECT_EQ(statuses, c.statuses) << c.auto_resume;
    }
}

// All 320 entries share the same added_at, so only their position in the file can decide which 300
// stay.
TEST(DownloadManager, LoadKeepsTheFirst300)
{
    std::vector<std::string> stored;
    for (int i = 0; i < 320; ++i)
        stored.push_back(stored_item("i" + std::to_string(i), "paused", "/p/" + std::to_string(i)));
    store(stored);
    auto manager = held_manager();
    manager->load();
    auto items = manager->items();
    ASSERT_EQ(items.size(), 300u);
    EXPECT_EQ(items.front().id, "i0");
    EXPECT_EQ(items.back().id, "i299");
}

// Compares the text itself, so a change in field order, spacing or number format shows up. The
// value of added_at comes from the clock; the check therefore covers the text up to it and then
// the tail after it. The item's path is pasted into the expected text unescaped, which holds only
// while it needs no escaping.
TEST(DownloadManager, SavesTheExactFormat)
{
    auto manager = held_manager();
    DownloadRequest request = movie_request("m1", "http://h/a.mkv", "Película \"1\"");
    DownloadItem item = manager->enqueue(request);
    std::string text = read_file(store_file());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::string expected =
        R"({"version":2,"items":[{"id":"m1","title":"Película \"1\"","source":"http://h/a.mkv","path":")" +
        item.path +
        R"(","kind":"movie","series":"","season":"","total_bytes":0,"downloaded_bytes":0,"status":"queued","code":"","message":"","added_at":)";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    // A whole number of seconds keeps its decimal part: 0.0, not 0.
    EXPECT_NE(text.find(R"(,"finished_at":0.0,"imported":false}]})"), std::string::npos) << text;
    // The speed is left out of the store, and the temporary file of the save must be gone once it
    // has landed.
    EXPECT_EQ(text.find("speed"), std::string::npos);
    EXPECT_FALSE(fs::exists(data_dir() / "downloads.tmp"));

    // Read back by a new manager: the same item.
    auto again = held_manager();
    again->load();
    ASSERT_EQ(again->items().size(), 1u);
    EXPECT_EQ(again->items()[0].title, "Película \"1\"");
    // Compared for exact equality: the time must be written with enough digits to read back as the
    // same double.
    EXPECT_EQ(again->items()[0].added_at, item.added_at);
}

TEST(DownloadManager, EnqueueNamesAndRefuses)
{
    set_language("es");
    auto reports = std::make_shared<Reports>();
    auto manager = held_manager(reports);
    fs::path movies = download_root() / "Orvalis" / "Películas";
    DownloadItem first = manager->enqueue(movie_request("a", "http://h/a.mkv", "Cine"));
    EXPECT_EQ(first.path, (movies / "Cine.mkv").string());
    EXPECT_GT(first.added_at, 0);
    EXPECT_EQ(first.status, "queued");
    EXPECT_FALSE(reports->seen.empty());
    EXPECT_FALSE(reports->seen.back().has_value()); // the list changed
    // Nothing has been transferred, so "Cine.mkv" is not on disk. The name is taken because item
    // "a" in the list already claims that path.
    EXPECT_EQ(manager->enqueue(movie_request("b", "http://h/b.mkv", "Cine")).path,
              (movies / "Cine (2).mkv").string());
    write_file(movies / "Cine (3).mkv.orvalis-part", "x"); // a leftover partial counts as taken
    write_file(movies / "Cine (4).mkv", "x");
    EXPECT_EQ(manager->enqueue(movie_request("c", "http://h/c.mkv", "Cine")).path,
              (movies / "Cine (5).mkv").string());

    // The id decides, not the title or address. While "a" is queued a second request is refused;
    // once paused, the same request queues it again and keeps its old path, so the new title does
    // not rename the file.
    EXPECT_EQ(refusal([&] { manager->enqueue(movie_request("a", "x", "Cine")); }),
              "Ya está en la lista de descargas.");
    manager->pause("a");
    EXPECT_EQ(status_of(*manager, "a"), "paused");
    DownloadItem again = manager->enqueue(movie_request("a", "x", "Otro título"));
    EXPECT_EQ(again.path, first.path);
    EXPECT_EQ(again.status, "queued");
    EXPECT_EQ(manager->items().front().id, "a"); // its old place

    // Done with its file: refused.  Done without it: queued again.
    fs::path done = test_root() / "done.mkv";
    store({stored_item("d", "done", done.string())});
    // The file has to exist before load(), which would otherwise turn "done" into "missing" and
    // leave the refusal untested.
    write_file(done, "x");
    manager->load();
    EXPECT_EQ(refusal([&] { manager->enqueue(movie_request("d", "x")); }), "Ya está descargado.");
    // Removed after loading, so the entry still says "done" in memory. enqueue() must look at the
    // disk itself to allow the download again.
    fs::remove(done);
    EXPECT_EQ(manager->enqueue(movie_request("d", "x")).status, "queued");
}

// The list starts full with 300 entries, even ones paused and odd ones failed. Each new item
// pushes out one finished entry, the one with the earliest finish time. Times are 1000 - i, so a
// higher index is older: i299 ended at 701. Paused entries are not given up for room.
TEST(DownloadManager, EvictsTheOldestFinished)
{
    std::vector<std::string> stored;
    for (int i = 0; i < 300; ++i)
        stored.push_back(stored_item("i" + std::to_string(i), i % 2 ? "error" : "paused",
                                     "/p/" + std::to_string(i), i == 7 ? 0 : 1000 - i, 5));
    store(stored);
    auto manager = held_manager();
    manager->load();
    manager->enqueue(movie_request("new", "http://h/n.mkv"));
    auto items = manager->items();
    ASSERT_EQ(items.size(), 300u);
    // i7 has no finish time: its added_at (5) makes it the oldest.
    EXPECT_FALSE(manager->find("i7"));
    EXPECT_TRUE(manager->find("i299"));
    manager->enqueue(movie_request("new2", "http://h/n2.mkv"));
    EXPECT_FALSE(manager->find("i299")); // finished at 701, the oldest left

    std::vector<std::string> paused;
    // Nothing here may be evicted, so the list grows to 301 rather than lose an unfinished
    // download.
    for (int i = 0; i < 300; ++i)
        paused.push_back(stored_item("p" + std::to_string(i), "paused", "/p/" + std::to_string(i)));
    store(paused);
    manager->load();
    manager->enqueue(movie_request("new", "http://h/n.mkv"));
    EXPECT_EQ(manager->items().size(), 301u);
}

// With the queue held no worker owns the items, so cancel() and pause() must do by themselves what
// a worker would otherwise finish: set the status, delete the partial file, save and report.
TEST(DownloadManager, StopsItemsWithoutWorkers)
{
    auto reports = std::make_shared<Reports>();
    auto manager = held_manager(reports);
    DownloadItem a = manager->enqueue(movie_request("a", "http://h/a.mkv", "A"));
    manager->enqueue(movie_request("b", "http://h/b.mkv", "B"));
    write_file(a.partial_path(), "part");
    manager->cancel("a");
    EXPECT_FALSE(manager->find("a"));
    EXPECT_FALSE(fs::exists(a.partial_path()));
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"b"});

    manager->pause("b");
    EXPECT_EQ(status_of(*manager, "b"), "paused");
    size_t before = reports->count();
    // Deleted so that its return proves the second pause() saved again.
    fs::remove(store_file());
    manager->pause("b"); // nothing changes, but it still reports and saves
    EXPECT_EQ(status_of(*manager, "b"), "paused");
    EXPECT_EQ(reports->count(), before + 1);
    EXPECT_TRUE(fs::exists(store_file()));
    // An unknown id must be accepted quietly; the test passes if this call does not throw.
    manager->pause("nobody");
}

// Suspension is a switch, not a counter: one release() undoes two suspend() calls.
TEST(DownloadManager, SuspendAndRelease)
{
    auto manager = make_manager();
    EXPECT_FALSE(manager->suspended());
    manager->release(); // without suspend: nothing
    EXPECT_FALSE(manager->suspended());
    manager->suspend();
    manager->suspend();
    EXPECT_TRUE(manager->suspended());
    manager->release();
    EXPECT_FALSE(manager->suspended());
}

TEST(DownloadManager, ClearFinishedAndRemove)
{
    fs::path file = test_root() / "v" / "Mine.mkv";
    write_file(file, "video");
    fs::path kept = test_root() / "kept.mkv";
    write_file(kept, "k");
    store({stored_item("d", "done", kept.string()), stored_item("e", "error", "/p/e"),
           stored_item("m", "missing", "/p/m"), stored_item("p", "paused", "/p/p"),
           stored_item("q", "queued", "/p/q")});
    auto manager = held_manager();
    manager->load();
    // An adopted file is "done" like "d", but it is marked as imported, and that keeps it in the
    // list when finished downloads are cleared.
    DownloadItem mine = manager->adopt(file);
    manager->clear_finished();
    std::vector<std::string> left;
    for (const auto &item : manager->items())
        left.push_back(item.id);
    EXPECT_EQ(left, (std::vector<std::string>{"p", "q", mine.id}));
    EXPECT_TRUE(fs::exists(kept)); // files stay on disk

    EXPECT_TRUE(manager->remove("nobody"));
    EXPECT_TRUE(manager->remove("q")); // a queued item is cancelled
    EXPECT_FALSE(manager->find("q"));

    // The second argument asks for the video file to be deleted along with the entry.
    EXPECT_TRUE(manager->remove(mine.id, true));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(manager->find(mine.id));

    // A file that cannot be deleted keeps its entry.
    fs::path stubborn = test_root() / "stubborn.mkv";
    write_file(stubborn / "inside", "x"); // a non-empty folder cannot be removed as a file
    store({stored_item("s", "done", stubborn.string())});
    manager->load();
    EXPECT_FALSE(manager->remove("s", true));
    EXPECT_TRUE(manager->find("s"));
}

TEST(DownloadManager, AdoptsLocalFiles)
{
    set_language("es");
    auto manager = held_manager();
    fs::path folder = test_root() / "videos";
    fs::path file = folder / "Serie_S1E2_Titulo.mkv";
    write_file(file, "12345");
    fs::create_symlink(file, folder / "link.mkv");

    // Links are resolved first, and the id is derived from the resolved path. Adopting the link
    // and then the file itself therefore gives one entry, not two.
    DownloadItem item = manager->adopt(folder / "link.mkv");
    EXPECT_EQ(item.path, fs::canonical(file).string());
    EXPECT_EQ(item.id, local_id(fs::canonical(file)));
    EXPECT_EQ(item.status, "done");
    EXPECT_TRUE(item.imported);
    EXPECT_EQ(item.total_bytes, 5);
    EXPECT_EQ(item.kind, "episode");
    EXPECT_EQ(item.series, "Serie");
    EXPECT_EQ(item.season, "S01E02");
    // rfind with position 0 tests whether the text starts with the prefix.
    EXPECT_EQ(item.source.rfind("file://", 0), 0u);
    manager->adopt(file);
    EXPECT_EQ(manager->items().size(), 1u);

    EXPECT_EQ(refusal([&] { manager->adopt(folder / "nada.mkv"); }),
              "El archivo ya no está donde estaba.");
    fs::create_directories(folder / "dir.mkv");
    EXPECT_EQ(refusal([&] { manager->adopt(folder / "dir.mkv"); }),
              "Eso no es un archivo de vídeo.");
    write_file(folder / "notes.txt", "x");
    EXPECT_EQ(refusal([&] { manager->adopt(folder / "notes.txt"); }),
              "Orvalis no sabe reproducir este tipo de archivo.");

    // A download whose file was moved is found again by name and size.
    store({stored_item("dl", "missing", (test_root() / "old" / "Film.MKV").string())});
    manager->load();
    fs::path moved = folder / "film.mkv";
    write_file(moved, "abc");
    DownloadItem relinked = manager->adopt(moved);
    EXPECT_EQ(relinked.id, "dl");
    EXPECT_EQ(relinked.path, fs::canonical(moved).string());
    EXPECT_EQ(relinked.status, "done");
    EXPECT_EQ(manager->items().size(), 1u);
}

TEST(DownloadManager, LocalPathFollowsTheDisk)
{
    fs::path file = test_root() / "film.mkv";
    write_file(file, "x");
    store({stored_item("d", "done", file.string()), stored_item("p", "paused", file.string())});
    auto reports = std::make_shared<Reports>();
    auto manager = held_manager(reports);
    manager->load();
    EXPECT_EQ(manager->local_path("d"), file.string());
    // "p" points at the same existing file, yet gives no path: existence alone is not enough while
    // an item is paused.
    EXPECT_EQ(manager->local_path("p"), "");
    EXPECT_EQ(manager->local_path("nobody"), "");
    fs::remove(file);
    // The query itself corrects the status when the file has gone, and reports that once. When the
    // file returns, the next query sets it back to "done".
    EXPECT_EQ(manager->local_path("d"), "");
    EXPECT_EQ(status_of(*manager, "d"), "missing");
    EXPECT_EQ(reports->count_for("d"), 1u);
    write_file(file, "x");
    EXPECT_EQ(manager->local_path("d"), file.string());
    EXPECT_EQ(status_of(*manager, "d"), "done");
    EXPECT_EQ(manager->downloaded_ids(), std::set<std::string>{"d"});
    EXPECT_EQ(manager->states().at("p"), "paused");
}

TEST(DownloadManager, ResumeOfImportedItemsOnlyChecks)
{
    fs::path file = test_root() / "mine.mkv";
    write_file(file, "x");
    auto manager = held_manager();
    DownloadItem item = manager->adopt(file);
    fs::remove(file);
    manager->resume(item.id);
    EXPECT_EQ(status_of(*manager, item.id), "missing");
    write_file(file, "x");
    manager->retry(item.id);
    EXPECT_EQ(status_of(*manager, item.id), "done");

    store({stored_item("e", "error", "/p/e")});
    manager->load();
    manager->resume("e");
    auto resumed = manager->find("e");
    EXPECT_EQ(resumed->status, "queued");
    EXPECT_EQ(resumed->code, "");
}

TEST(DownloadManager, AfterShutdownNothingStarts)
{
    // Declared before the manager because the callback holds a reference to it and has to find it
    // alive for as long as the manager exists.
    int resolved = 0;
    auto manager = make_manager(nullptr, [&](const std::string &source) {
        ++resolved;
        return source;
    });
    // This manager is not suspended, so shutdown alone must keep the item from starting. enqueue()
    // still accepts and saves it, ready for a later run.
    manager->shutdown(1.0);
    manager->enqueue(movie_request("a", "http://127.0.0.1:9/a.mkv"));
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"a"});
    // Leaves a worker time to start, if one were going to; without the wait the checks below could
    // pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(status_of(*manager, "a"), "queued");
    EXPECT_EQ(resolved, 0);
}

TEST(DownloadManager, AFailedSaveIsToldAndKeepsThePreviousFile)
{
    set_language("es");
    // Declared before the manager and so destroyed after it, which means warnings logged while the
    // manager is torn down are still caught.
    Warnings warnings;
    auto manager = held_manager();
    std::vector<std::string> told;
    manager->set_save_failed([&](const std::string &message) { told.push_back(message); });
    manager->enqueue(movie_request("a", "http://h/a.mkv", "A"));
    std::string previous = read_file(store_file());
    // A folder with something in it where the temporary file goes: no save
    // can land, and none can clear the way.
    auto block = [] { write_file(data_dir() / "downloads.tmp" / "keep", "x"); };
    block();

    manager->enqueue(movie_request("b", "http://h/b.mkv", "B"));
    // The second failing save in a row: it adds a log line but no further message to the user. The
    // store on disk must still be the one that held only "a".
    manager->pause("b");
    EXPECT_EQ(read_file(store_file()), previous);
    EXPECT_EQ(told, std::vector<std::string>{"No se pudo guardar la lista de descargas."});
    ASSERT_EQ(warnings.texts().size(), 2u); // every failure is logged, told once
    // The log text must not give away the path of the user's data folder.
    EXPECT_EQ(warnings.texts()[0].find(data_dir().string()), std::string::npos);

    // A save that works again; then the last one, at shutdown, fails and
    // is told too.
    fs::remove_all(data_dir() / "downloads.tmp");
    // "b" is already paused, but pause() saves regardless. This success ends the run of failures,
    // so the next failure is told again and the count reaches 2.
    manager->pause("b");
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a", "b"}));
    block();
    manager->shutdown(1.0);
    EXPECT_EQ(told.size(), 2u);
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a", "b"}));
}
