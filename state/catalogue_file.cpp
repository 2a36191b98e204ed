// The catalogue file, library.json: read with simdjson On Demand and a few
// threads for the records, written in one pass into a text sized up front.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <glib.h>
#include <simdjson.h>

#include "base/json_reader.h"
#include "base/json_spans.h"
#include "base/json_writer.h"
#include "base/page_buffer.h"
#include "base/side_by_side.h"
#include "base/snapshot_file.h"
#include "base/timing.h"
#include "catalog/catalog.h"
#include "catalog/m3u_reader.h"
#include "state/library.h"
#include "state/library_text.h"

namespace fs = std::filesystem;
using orvalis::json::text_of;
using orvalis::json::truth;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

namespace orvalis {
namespace {

constexpr int CATALOG_VERSION = 4;
// Below this many records (or bytes of them) one thread reads them faster
// than several.
constexpr size_t PARALLEL_RECORDS = 8192;
constexpr size_t PARALLEL_BYTES = size_t(2) << 20;

std::string provider_text(element value)
{
    switch (value.type()) {
    case element_type::STRING:
        return std::string(value.get_string().value_unsafe());
    case element_type::INT64:
        return std::to_string(value.get_int64().value_unsafe());
    case element_type::UINT64:
        return std::to_string(value.get_uint64().value_unsafe());
    default:
        return {};
    }
}

ProviderProfile read_provider(element value)
{
    ProviderProfile profile;
    object record;
    if (value.get_object().get(record) != simdjson::SUCCESS)
        return profile;
    for (auto field : record)
        if (field.value.is_string() || field.value.is_int64() || field.value.is_uint64())
            profile[std::string(field.key)] = provider_text(field.value);
    return profile;
}

// Only texts count; anything else in the list is skipped, and a value that
// is no list at all reads as none.
std::vector<std::string> read_guide_addresses(element value)
{
    std::vector<std::string> addresses;
    simdjson::dom::array list;
    if (value.get_array().get(list) != simdjson::SUCCESS)
        return addresses;
    for (element item : list)
        if (std::optional<std::string_view> address = text_of(item); address && !address->empty())
            addresses.emplace_back(*address);
    return addresses;
}

// What a walk over library.json found.  Records point into the file's text.
struct CatalogueFile {
    std::optional<std::string> playlist_name; // only a non-empty text
    std::optional<std::string> source;
    std::vector<std::string> guide_addresses;
    std::optional<ProviderProfile> provider;
    std::optional<int> sidebar_width;
    std::optional<bool> show_adult;
    bool channels_is_list = false;
    // Read record by record: each record's text.
    std::vector<std::string_view> records;
    // Read in slices: where the list's text lies, within its brackets.
    bool sliced = false;
    size_t list_begin = 0;
    size_t list_end = 0;
};

void take_catalogue_value(CatalogueFile &file, std::string_view key, element value)
{
    if (key == "playlist_name") {
        std::optional<std::string_view> name = text_of(value);
        if (name && !name->empty())
            file.playlist_name = std::string(*name);
    } else if (key == "source") {
        if (std::optional<std::string_view> where = text_of(value))
            file.source = std::string(*where);
    } else if (key == "guide_addresses") {
        file.guide_addresses = read_guide_addresses(value);
    } else if (key == "provider") {
        file.provider = read_provider(value);
    } else if (key == "sidebar_width") {
        file.sidebar_width = read_sidebar_width(value);
    } else if (key == "show_adult") {
        file.show_adult = truth(value);
    }
}

// The records of the channel list whose "[" is at `at`; false when the list
// is not made of values separated by commas.
bool split_records(const JsonSpans &spans, size_t at, size_t end,
                   std::vector<std::string_view> &records)
{
    at = spans.skip_space(at + 1);
    if (spans.at(at, ']'))
        return at + 1 == end;
    for (;;) {
        size_t stop = spans.skip_value(at);
        if (stop == std::string_view::npos || stop == at)
            return false;
        records.push_back(spans.slice(at, stop));
        at = spans.skip_space(stop);
        if (spans.at(at, ']'))
            return at + 1 == end;
        if (!spans.at(at, ','))
            return false;
        at = spans.skip_space(at + 1);
    }
}

// Walks library.json once; every value but the channel records is read (and
// so checked) as a small DOM of its own, and the records are read later, a
// few threads at a time: with `slices_allowed`, as slices of a list that
// ends the file, without walking it.  Nothing when the text is not a JSON
// object.
std::optional<CatalogueFile> walk_catalogue(simdjson::padded_string_view text, bool slices_allowed)
{
    JsonSpans spans(text);
    simdjson::dom::parser small;
    // The padding after the file's text makes any slice of it parseable in place.
    auto parse = [&](std::string_view raw) -> std::optional<element> {
        element parsed;
        if (small.parse(raw.data(), raw.size(), false).get(parsed) != simdjson::SUCCESS)
            return std::nullopt;
        return parsed;
    };
    size_t at = spans.skip_space(0);
    if (!spans.at(at, '{'))
        return std::nullopt;
    at = spans.skip_space(at + 1);
    CatalogueFile file;
    std::unordered_set<std::string> seen;
    bool empty = spans.at(at, '}');
    while (!empty) {
        size_t key_end = spans.at(at, '"') ? spans.skip_string(at) : std::string_view::npos;
        if (key_end == std::string_view::npos)
            return std::nullopt;
        std::optional<element> key_value = parse(spans.slice(at, key_end));
        std::optional<std::string_view> key = key_value ? text_of(*key_value) : std::nullopt;
        if (!key)
            return std::nullopt;
        // The first of repeated keys counts, as with a lookup by key.
        bool first = seen.emplace(*key).second;
        std::string name(*key);
        at = spans.skip_space(key_end);
        if (!spans.at(at, ':'))
            return std::nullopt;
        size_t value_at = spans.skip_space(at + 1);
        if (first && name == "channels" && spans.at(value_at, '[') && slices_allowed) {
            // Taken to be the last value, as written, when the file ends in
            // "]}": the list then ends at that ']', which reading its slices
            // proves or refutes.
            size_t close = spans.space_before(text.size());
            size_t last = close > 0 && spans.at(close - 1, '}') ? spans.space_before(close - 1) : 0;
            if (last > value_at + 1 && spans.at(last - 1, ']')) {
                file.channels_is_list = true;
                file.sliced = true;
                file.list_begin = value_at + 1;
                file.list_end = last - 1;
                at = last;
                break;
            }
        }
        size_t value_end = spans.skip_value(value_at);
        if (value_end == std::string_view::npos || value_end == value_at)
            return std::nullopt;
        if (first && name == "channels" && spans.at(value_at, '[')) {
            if (!split_records(spans, value_at, value_end, file.records))
                return std::nullopt;
            file.channels_is_list = true;
        } else {
            std::optional<element> value = parse(spans.slice(value_at, value_end));
            if (!value)
                return std::nullopt;
            if (first)
                take_catalogue_value(file, name, *value);
        }
        at = spans.skip_space(value_end);
        if (spans.at(at, '}'))
            break;
        if (!spans.at(at, ','))
            return std::nullopt;
        at = spans.skip_space(at + 1);
    }
    at = spans.skip_space(spans.skip_space(at) + 1);
    if (at != spans.size())
        return std::nullopt;
    return file;
}

// kUncertain: a slice of the list did not read as JSON, so the cuts between
// slices are not proven; the record-by-record reading decides.
enum class RecordsRead { kRead, kRejected, kUnparsable, kUncertain };

// What one reader made of its share of the records.
struct RecordsPart {
    Catalog catalog;
    // Marks carried by records of older files: (entry, favourite, last played).
    std::vector<std::tuple<Catalog::Index, std::optional<bool>, std::optional<double>>> marks;
};

// What reading the records found, shared by the readers.
struct RecordsState {
    std::atomic<bool> rejected = false;
    std::atomic<bool> stopped = false; // unparsable or uncertain
    std::atomic<bool> uncertain = false;

    // Adds one record to the reader's part; after a rejection the rest is
    // only checked for being JSON at all.
    void take(element record, RecordsPart &part)
    {
        if (rejected.load(std::memory_order_relaxed))
            return;
        std::optional<StoredRecord> stored = read_record(record);
        if (!stored) {
            rejected = true;
            return;
        }
        Catalog::Index index = part.catalog.add(stored->fields);
        if (stored->favorite || stored->last_played)
            part.marks.emplace_back(index, stored->favorite, stored->last_played);
    }
};

// Runs `read(w, workers, part)` for the parts of a catalogue large enough to
// share out (one otherwise), then joins the parts in order without copying
// their texts.
template <typename Read>
RecordsRead read_in_parts(size_t records_or_bytes, size_t parallel_from, RecordsState &state,
                          Catalog &channels, std::vector<bool> &favorite,
                          std::vector<double> &last_played, Read read)
{
    size_t workers = workers_for(records_or_bytes, parallel_from);
    std::vector<RecordsPart> parts(workers);
    run_side_by_side(workers, [&](size_t w) {
        try {
            read(w, workers, parts[w]);
        } catch (...) {
            state.stopped = true; // the others stop early
            throw;
        }
    });
    if (state.uncertain)
        return RecordsRead::kUncertain;
    if (state.stopped)
        return RecordsRead::kUnparsable;
    if (state.rejected)
        return RecordsRead::kRejected;
    size_t total = 0;
    for (const RecordsPart &part : parts)
        total += part.catalog.size();
    favorite.assign(total, false);
    last_played.assign(total, 0.0);
    for (RecordsPart &part : parts) {
        Catalog::Index first = static_cast<Catalog::Index>(channels.size());
        for (const auto &[index, marked, played] : part.marks) {
            favorite[first + index] = marked.value_or(false);
            last_played[first + index] = played.value_or(0.0);
        }
        channels.append(std::move(part.catalog));
    }
    channels.seal();
    return RecordsRead::kRead;
}

// The file's pages a reader has passed go back to the system as it goes, so
// that the file and the catalogue made of it are never held whole together.
class PassedPages
{
  public:
    PassedPages(PageBuffer &text, size_t from) : _text(text), _released(from) {}
    void passed(size_t at)
    {
        constexpr size_t RELEASE_EVERY = size_t(4) << 20;
        if (at > _released && at - _released >= RELEASE_EVERY) {
            _text.release(_released, at);
            _released = at;
        }
    }

  private:
    PageBuffer &_text;
    size_t _released;
};

// Reads the channel records one by one, as the walk cut them.
RecordsRead read_channels(PageBuffer &text, const std::vector<std::string_view> &records,
                          Catalog &channels, std::vector<bool> &favorite,
                          std::vector<double> &last_played)
{
    auto offset = [&](const char *at) { return static_cast<size_t>(at - text.data()); };
    RecordsState state;
    return read_in_parts(
        records.size(), PARALLEL_RECORDS, state, channels, favorite, last_played,
        [&](size_t w, size_t workers, RecordsPart &part) {
            size_t share = (records.size() + workers - 1) / workers;
            size_t begin = std::min(records.size(), w * share);
            size_t end = std::min(records.size(), begin + share);
            size_t bytes = 0;
            for (size_t i = begin; i < end; ++i)
                bytes += records[i].size();
            part.catalog.reserve(end - begin, bytes);
            simdjson::dom::parser parser;
            PassedPages pages(text, begin < end ? offset(records[begin].data()) : 0);
            for (size_t i = begin; i < end && !state.stopped.load(std::memory_order_relaxed); ++i) {
                pages.passed(offset(records[i].data()));
                element record;
                if (parser.parse(records[i].data(), records[i].size(), false).get(record) !=
                    simdjson::SUCCESS) {
                    state.stopped = true;
                    return;
                }
                state.take(record, part);
            }
        });
}

// Reads the channel list between `begin` and `end` (inside its brackets) in
// slices of a few hundred kilobytes, each cut where a record seems to start
// and read as a list of its own, on a few threads, without walking the text
// first.  A cut that fell inside a text would leave its slice unreadable:
// the first slice starts at a true record boundary, and a slice that reads
// as a list from a true boundary ends at one, so when every slice reads,
// every cut was between records.
RecordsRead read_channel_slices(PageBuffer &text, size_t begin, size_t end, Catalog &channels,
                                std::vector<bool> &favorite, std::vector<double> &last_played)
{
    constexpr size_t SLICE = size_t(256) << 10;
    std::string_view all(text.data(), text.size());
    JsonSpans spans(all);
    RecordsState state;
    return read_in_parts(
        end - begin, PARALLEL_BYTES, state, channels, favorite, last_played,
        [&](size_t w, size_t workers, RecordsPart &part) {
            size_t share = (end - begin + workers - 1) / workers;
            size_t nominal_end = std::min(end, begin + (w + 1) * share);
            size_t from = w == 0 ? begin : spans.next_object_start(begin, begin + w * share, end);
            size_t to = w + 1 == workers ? end : spans.next_object_start(begin, nominal_end, end);
            if (from >= to)
                return;
            part.catalog.reserve((to - from) / 128, to - from);
            simdjson::dom::parser parser;
            std::string slice;
            PassedPages pages(text, from);
            while (from < to && !state.stopped.load(std::memory_order_relaxed)) {
                size_t next = from + SLICE >= nominal_end
                                  ? to
                                  : spans.next_object_start(begin, from + SLICE, end);
                // The slice's own text: without the comma before the next one.
                size_t stop = spans.space_before(next, from);
                if (next < end && stop > from && spans.at(stop - 1, ','))
                    --stop;
                std::string_view list =
                    as_list(slice, spans.slice(from, stop), simdjson::SIMDJSON_PADDING);
                simdjson::dom::array records;
                if (parser.parse(list.data(), list.size(), false).get_array().get(records) !=
                    simdjson::SUCCESS) {
                    state.uncertain = true;
                    state.stopped = true;
                    return;
                }
                for (element record : records)
                    state.take(record, part);
                pages.passed(next);
                from = next;
            }
        });
}

void write_provider(JsonWriter &out, const ProviderProfile &profile)
{
    out.begin_object();
    for (const auto &[key, value] : profile)
        out.key(key).string(value);
    out.end_object();
}

// The channel records, formatted a block at a time on a few threads while
// this one writes the finished blocks in order: formatting and writing
// overlap, and little more than two blocks per thread are held beside the
// writer's own buffer.
void write_records(JsonWriter &out, const Catalog &channels)
{
    constexpr size_t BLOCK = 2048;
    const size_t block_count = (channels.size() + BLOCK - 1) / BLOCK;
    const size_t workers = workers_for(channels.size(), PARALLEL_RECORDS);
    struct Slot {
        JsonWriter text{JsonWriter::Style::kCompact};
        size_t block = SIZE_MAX; // the block it holds, once formatted
    };
    // Block b goes into slot b % slots, once block b - slots is written.
    std::vector<Slot> slots(2 * workers);
    size_t next = 0;    // the next block a formatter takes
    size_t written = 0; // blocks handed to `out`
    bool stopped = false;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable changed;
    auto format = [&] {
        try {
            for (;;) {
                size_t b;
                {
                    std::unique_lock lock(mutex);
                    b = next++;
                    changed.wait(lock, [&] { return stopped || written + slots.size() > b; });
                    if (stopped || b >= block_count)
                        return;
                }
                Slot &slot = slots[b % slots.size()];
                size_t end = std::min(channels.size(), (b + 1) * BLOCK);
                for (size_t i = b * BLOCK; i < end; ++i)
                    channels.write_record(static_cast<Catalog::Index>(i), slot.text);
                std::lock_guard lock(mutex);
                slot.block = b;
                changed.notify_all();
            }
        } catch (...) { // memory exhausted: the writer would wait forever
            std::lock_guard lock(mutex);
            failure = std::current_exception();
            stopped = true;
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers && workers > 1; ++w) {
        try {
            threads.emplace_back(format);
        } catch (const std::system_error &) {
            break;
        }
    }
    if (threads.empty()) {
        for (Catalog::Index i = 0; i < channels.size(); ++i)
            channels.write_record(i, out);
        return;
    }
    auto join = [&] {
        {
            std::lock_guard lock(mutex);
            stopped = true;
            changed.notify_all();
        }
        for (std::thread &thread : threads)
            thread.join();
    };
    try {
        for (size_t b = 0; b < block_count; ++b) {
            Slot &slot = slots[b % slots.size()];
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopped || slot.block == b; });
                if (stopped)
                    break;
            }
            out.values(slot.text.str());
            slot.text.clear();
            std::lock_guard lock(mutex);
            written = b + 1;
            changed.notify_all();
        }
    } catch (...) {
        join();
        throw;
    }
    join();
    if (failure)
        std::rethrow_exception(failure);
}

void write_catalog(JsonWriter &out, const std::string &name, const std::string &source,
                   const std::vector<std::string> &guide_addresses, const ProviderProfile &provider,
                   const Catalog &channels)
{
    out.begin_object();
    out.key("version").number(CATALOG_VERSION);
    out.key("playlist_name").string(name);
    out.key("source").string(source);
    // Written only when there is one to keep, so that a catalogue without a
    // guide is stored exactly as before; no stored file holds a password.
    bool listed = false;
    for (const std::string &address : guide_addresses) {
        if (without_password(address) != address)
            continue;
        if (!listed)
            out.key("guide_addresses").begin_array();
        listed = true;
        out.string(address);
    }
    if (listed)
        out.end_array();
    out.key("provider");
    write_provider(out, provider);
    out.key("channels").begin_array();
    write_records(out, channels);
    out.end_array();
    out.end_object();
}

} // namespace

void Library::_load_catalog()
{
    TimingScope timing("library catalogue read");
    _from_snapshot = false;
    std::optional<FileIdentity> identity = file_identity(path);
    if (!identity) {
        // Without its source a snapshot is of no use.
        std::error_code ignored;
        if (!snapshot_path.empty())
            fs::remove(snapshot_path, ignored);
        _read_previous_catalogue();
        return;
    }
    if (_load_snapshot(*identity))
        return;
    if (_read_catalogue(path, &*identity))
        return;
    _read_previous_catalogue();
}

bool Library::_read_catalogue(const fs::path &file, const FileIdentity *made_from)
{
    // The list is read in slices first, as the file is written; a file of
    // another shape, or one whose slices do not all read, is read again
    // record by record, which decides what it holds.
    for (bool slices_allowed : {true, false}) {
        // A catalogue file is tens of megabytes: read into pages of its own
        // rather than through malloc (see PageBuffer).
        PageBuffer text;
        try {
            text = read_file_pages(file, simdjson::SIMDJSON_PADDING);
        } catch (const std::system_error &) {
            return false;
        }
        simdjson::padded_string_view view(text.data(), text.size(),
                                          text.size() + simdjson::SIMDJSON_PADDING);
        std::optional<CatalogueFile> walked;
        {
            TimingScope walking("library catalogue walk");
            walked = walk_catalogue(view, slices_allowed);
        }
        if (!walked)
            return false;
        Catalog loaded;
        std::vector<bool> favorite;
        std::vector<double> last_played;
        if (walked->channels_is_list) {
            TimingScope reading("library catalogue records");
            RecordsRead result =
                walked->sliced
                    ? read_channel_slices(text, walked->list_begin, walked->list_end, loaded,
                                          favorite, last_played)
                    : read_channels(text, walked->records, loaded, favorite, last_played);
            if (result == RecordsRead::kUncertain)
                continue;
            if (result == RecordsRead::kUnparsable)
                return false;
            // One rejected record makes the whole catalogue unreadable.
            if (result == RecordsRead::kRejected) {
                loaded = Catalog();
                favorite.clear();
                last_played.clear();
            }
        }
        playlist_name = walked->playlist_name.value_or(std::string(DEFAULT_PLAYLIST_NAME));
        source = walked->source.value_or(std::string());
        guide_addresses = std::move(walked->guide_addresses);
        set_provider(walked->provider.value_or(ProviderProfile()));
        if (walked->sidebar_width)
            sidebar_width = *walked->sidebar_width;
        if (walked->show_adult)
            show_adult = *walked->show_adult;
        _catalog = std::make_shared<const Catalog>(std::move(loaded));
        // Marks inside the records (files of older versions) are not kept in
        // a snapshot: such a file is read as it is until it is written anew.
        bool marked = std::find(favorite.begin(), favorite.end(), true) != favorite.end() ||
                      std::any_of(last_played.begin(), last_played.end(),
                                  [](double played) { return played != 0.0; });
        _favorite = std::move(favorite);
        _last_played = std::move(last_played);
        if (!marked && made_from)
            _write_snapshot(_catalog,
                            {playlist_name, source, guide_addresses, *provider(),
                             walked->sidebar_width, walked->show_adult},
                            *made_from);
        return true;
    }
    return false;
}

void Library::_read_previous_catalogue()
{
    // A replacement cut short, or a damaged file, may leave the previous
    // catalogue beside library.json: it is better than none.
    fs::path previous = _previous_catalogue_path();
    if (file_identity(previous) && _read_catalogue(previous, nullptr))
        g_message("library.json was missing or damaged; its previous version was read");
}

std::string Library::_catalog_json() const
{
    JsonWriter out(JsonWriter::Style::kCompact);
    write_catalog(out, playlist_name, source, guide_addresses, *provider(), *_catalog);
    return out.take();
}

TextProducer Library::_catalog_text(const std::string &name, const std::string &source,
                                    const std::vector<std::string> &guide_addresses,
                                    const ProviderProfile &profile, const Catalog &catalog)
{
    return [&](const TextWriter &write) {
        JsonWriter out(JsonWriter::Style::kCompact);
        out.drain_to(write);
        write_catalog(out, name, source, guide_addresses, profile, catalog);
        out.flush();
    };
}

} // namespace orvalis
