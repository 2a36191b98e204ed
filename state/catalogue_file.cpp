// The catalogue file, library.json: read with simdjson On Demand and a few
// threads for the records, written in one pass into a text sized up front.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <simdjson.h>

#include "base/json_reader.h"
#include "base/json_spans.h"
#include "base/json_writer.h"
#include "base/page_buffer.h"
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
// Below this many records one thread reads them faster than several.
constexpr size_t PARALLEL_RECORDS = 8192;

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
    std::vector<std::string_view> records;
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
// few threads at a time.  Nothing when the text is not a JSON object.
std::optional<CatalogueFile> walk_catalogue(simdjson::padded_string_view text)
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

enum class RecordsRead { kRead, kRejected, kUnparsable };

// What one reader made of its share of the records.
struct RecordsPart {
    Catalog catalog;
    // Marks carried by records of older files: (entry, favourite, last played).
    std::vector<std::tuple<Catalog::Index, std::optional<bool>, std::optional<double>>> marks;
};

// Reads the channel records, on a few threads for a large catalogue, each
// into a catalogue of its own; the parts are joined without copying their
// texts.
// The file's pages a reader has passed go back to the system as it goes, so
// that the file and the catalogue made of it are never held whole together.
RecordsRead read_channels(PageBuffer &text, const std::vector<std::string_view> &records,
                          Catalog &channels, std::vector<bool> &favorite,
                          std::vector<double> &last_played)
{
    constexpr size_t RELEASE_EVERY = size_t(4) << 20;
    std::atomic<bool> rejected = false;
    std::atomic<bool> unparsable = false;
    auto offset = [&](const char *at) { return static_cast<size_t>(at - text.data()); };
    auto read_range = [&](size_t begin, size_t end, RecordsPart &part) {
        size_t bytes = 0;
        for (size_t i = begin; i < end; ++i)
            bytes += records[i].size();
        part.catalog.reserve(end - begin, bytes);
        simdjson::dom::parser parser;
        size_t released = begin < end ? offset(records[begin].data()) : 0;
        for (size_t i = begin; i < end && !unparsable.load(std::memory_order_relaxed); ++i) {
            size_t passed = offset(records[i].data());
            if (passed - released >= RELEASE_EVERY) {
                text.release(released, passed);
                released = passed;
            }
            element record;
            if (parser.parse(records[i].data(), records[i].size(), false).get(record) !=
                simdjson::SUCCESS) {
                unparsable = true;
                return;
            }
            // After a rejection the rest is only checked for being JSON at all.
            if (rejected.load(std::memory_order_relaxed))
                continue;
            std::optional<StoredRecord> stored = read_record(record);
            if (!stored) {
                rejected = true;
                continue;
            }
            Catalog::Index index = part.catalog.add(stored->fields);
            if (stored->favorite || stored->last_played)
                part.marks.emplace_back(index, stored->favorite, stored->last_played);
        }
    };
    size_t workers = records.size() < PARALLEL_RECORDS
                         ? 1
                         : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    size_t share = (records.size() + workers - 1) / std::max<size_t>(workers, 1);
    std::vector<RecordsPart> parts(workers);
    std::vector<std::thread> threads;
    // A worker's exception (memory exhausted) is taken to the caller.
    std::vector<std::exception_ptr> failures(workers);
    auto guarded_range = [&](size_t w, size_t begin, size_t end) {
        try {
            read_range(begin, end, parts[w]);
        } catch (...) {
            failures[w] = std::current_exception();
            unparsable = true;
        }
    };
    for (size_t w = 1; w < workers; ++w) {
        size_t begin = std::min(records.size(), w * share);
        size_t end = std::min(records.size(), begin + share);
        try {
            threads.emplace_back(guarded_range, w, begin, end);
        } catch (const std::system_error &) {
            guarded_range(w, begin, end);
        }
    }
    guarded_range(0, 0, std::min(records.size(), share));
    for (std::thread &thread : threads)
        thread.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    if (unparsable)
        return RecordsRead::kUnparsable;
    if (rejected)
        return RecordsRead::kRejected;
    favorite.assign(records.size(), false);
    last_played.assign(records.size(), 0.0);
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

void write_provider(JsonWriter &out, const ProviderProfile &profile)
{
    out.begin_object();
    for (const auto &[key, value] : profile)
        out.key(key).string(value);
    out.end_object();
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
    for (Catalog::Index i = 0; i < channels.size(); ++i)
        channels.write_record(i, out);
    out.end_array();
    out.end_object();
}

} // namespace

void Library::_load_catalog()
{
    TimingScope timing("library catalogue read");
    // A catalogue file is tens of megabytes: read into pages of its own
    // rather than through malloc (see PageBuffer).
    PageBuffer text;
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return;
    try {
        text = read_file_pages(path, simdjson::SIMDJSON_PADDING);
    } catch (const std::system_error &) {
        return;
    }
    std::optional<CatalogueFile> file;
    {
        TimingScope walking("library catalogue walk");
        file = walk_catalogue(simdjson::padded_string_view(
            text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING));
    }
    if (!file)
        return;
    Catalog loaded;
    std::vector<bool> favorite;
    std::vector<double> last_played;
    if (file->channels_is_list) {
        TimingScope reading("library catalogue records");
        RecordsRead result = read_channels(text, file->records, loaded, favorite, last_played);
        if (result == RecordsRead::kUnparsable)
            return;
        // One rejected record makes the whole catalogue unreadable.
        if (result == RecordsRead::kRejected) {
            loaded = Catalog();
            favorite.clear();
            last_played.clear();
        }
    }
    playlist_name = file->playlist_name.value_or(std::string(DEFAULT_PLAYLIST_NAME));
    source = file->source.value_or(std::string());
    guide_addresses = std::move(file->guide_addresses);
    set_provider(file->provider.value_or(ProviderProfile()));
    if (file->sidebar_width)
        sidebar_width = *file->sidebar_width;
    if (file->show_adult)
        show_adult = *file->show_adult;
    _catalog = std::make_shared<const Catalog>(std::move(loaded));
    _favorite = std::move(favorite);
    _last_played = std::move(last_played);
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
