// The catalogue's snapshot: library.json's catalogue as it lies in memory, in
// the cache folder.  It is derived, never required and never trusted beyond
// its checks: one made from another version of library.json, of another
// format, damaged or cut is passed over and library.json read instead.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

#include <glib.h>

#include "base/boundary.h"
#include "base/snapshot_file.h"
#include "base/thread_priority.h"
#include "base/timing.h"
#include "catalog/m3u_reader.h"
#include "state/library.h"
#include "state/library_text.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace orvalis {

namespace {

// Raised whenever the store's layout or the search rules change: a snapshot
// holds the search words the rules made.
constexpr uint32_t SNAPSHOT_VERSION = 2;

void write_optional(SnapshotWriter &out, std::optional<int64_t> value)
{
    out.number(value ? 1 : 0);
    out.number(static_cast<uint64_t>(value.value_or(0)));
}

// Nothing when the snapshot ends; an absent value reads as an empty optional.
std::optional<std::optional<int64_t>> read_optional(SnapshotReader &in)
{
    std::optional<uint64_t> present = in.number();
    std::optional<uint64_t> value = in.number();
    if (!present || !value || *present > 1)
        return std::nullopt;
    return *present ? std::optional<int64_t>(static_cast<int64_t>(*value)) : std::nullopt;
}

} // namespace

fs::path default_snapshot_path(const fs::path &data_dir)
{
    // One file per data folder: libraries of other folders keep their own.
    std::error_code ignored;
    std::string where = fs::absolute(data_dir, ignored).lexically_normal().string();
    char name[48];
    std::snprintf(name, sizeof name, "library-%016llx.snapshot",
                  static_cast<unsigned long long>(checksum(where)));
    return cache_dir() / name;
}

void Library::_snapshot_stored_catalogue()
{
    std::optional<FileIdentity> stored = file_identity(path);
    if (!stored)
        return;
    CatalogueHead head{playlist_name, source, {}, *provider(), std::nullopt, std::nullopt};
    // As in library.json: an address that carries a password stays in memory only.
    for (const std::string &address : guide_addresses)
        if (without_password(address) == address)
            head.guide_addresses.push_back(address);
    _write_snapshot(_catalog, std::move(head), *stored);
}

// A snapshot is written a while after it is asked for, so that it takes no
// core from the window's first frames or from the stores that follow a
// catalogue's; `flush` and the destructor have it written at once.
constexpr auto SNAPSHOT_DELAY = std::chrono::seconds(2);

struct Library::SnapshotGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void wait()
    {
        std::unique_lock lock(mutex);
        opened.wait_for(lock, SNAPSHOT_DELAY, [this] { return open; });
    }

    void open_now()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

void Library::_finish_snapshot()
{
    if (!_snapshot_writer.joinable())
        return;
    _snapshot_gate->open_now();
    _snapshot_writer.join();
}

void Library::_write_snapshot(std::shared_ptr<const Catalog> catalog, CatalogueHead head,
                              const FileIdentity &made_from)
{
    if (snapshot_path.empty())
        return;
    _finish_snapshot();
    _snapshot_gate = std::make_shared<SnapshotGate>();
    auto work = [target = snapshot_path, catalog = std::move(catalog), head = std::move(head),
                 made_from, gate = _snapshot_gate] {
        lower_thread_priority();
        gate->wait();
        guarded(G_LOG_DOMAIN, "catalogue snapshot", [&] {
            TimingScope timing("library snapshot written");
            SnapshotWriter out;
            out.text(head.playlist_name);
            out.text(head.source);
            out.number(head.guide_addresses.size());
            for (const std::string &address : head.guide_addresses)
                out.text(address);
            out.number(head.provider.size());
            for (const auto &[key, value] : head.provider) {
                out.text(key);
                out.text(value);
            }
            write_optional(out, head.sidebar_width);
            write_optional(out, head.show_adult);
            catalog->write_store(out);
            try {
                out.write(target, SNAPSHOT_VERSION, made_from);
            } catch (const fs::filesystem_error &) {
                // A cache that cannot be written is read from library.json next time.
                std::error_code ignored;
                fs::remove(target, ignored);
            }
        });
    };
    try {
        _snapshot_writer = std::thread(std::move(work));
    } catch (const std::system_error &) {
        // Without a thread there is no snapshot: the next start reads library.json.
    }
}

bool Library::_load_snapshot(const FileIdentity &made_from)
{
    if (snapshot_path.empty())
        return false;
    TimingScope timing("library snapshot read");
    std::optional<SnapshotReader> in =
        SnapshotReader::open(snapshot_path, SNAPSHOT_VERSION, made_from);
    if (!in)
        return false;
    CatalogueHead head;
    std::optional<uint64_t> count;
    auto text = [&](std::string &into) {
        std::optional<std::string_view> value = in->text();
        if (value)
            into = *value;
        return value.has_value();
    };
    if (!text(head.playlist_name) || !text(head.source) || !(count = in->number()))
        return false;
    for (uint64_t i = 0; i < *count; ++i)
        if (!text(head.guide_addresses.emplace_back()))
            return false;
    if (!(count = in->number()))
        return false;
    for (uint64_t i = 0; i < *count; ++i) {
        std::string key, value;
        if (!text(key) || !text(value))
            return false;
        head.provider[std::move(key)] = std::move(value);
    }
    std::optional<std::optional<int64_t>> width = read_optional(*in);
    std::optional<std::optional<int64_t>> adult = read_optional(*in);
    if (!width || !adult ||
        (*width && (**width < SIDEBAR_MIN_WIDTH || **width > SIDEBAR_MAX_WIDTH)) ||
        (*adult && **adult > 1))
        return false;
    std::optional<Catalog> catalog;
    try {
        catalog = Catalog::read_store(*in);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!catalog)
        return false;
    playlist_name = std::move(head.playlist_name);
    source = std::move(head.source);
    guide_addresses = std::move(head.guide_addresses);
    set_provider(std::move(head.provider));
    if (*width)
        sidebar_width = static_cast<int>(**width);
    if (*adult)
        show_adult = **adult == 1;
    _favorite.assign(catalog->size(), false);
    _last_played.assign(catalog->size(), 0.0);
    _catalog = std::make_shared<const Catalog>(std::move(*catalog));
    _from_snapshot = true;
    return true;
}

} // namespace orvalis
