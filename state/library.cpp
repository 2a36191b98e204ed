#include "state/library.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <glib.h>
#include <simdjson.h>

#include "catalog/channel_blocks.h"
#include "catalog/json_writer.h"
#include "state/paths.h"

namespace fs = std::filesystem;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

namespace orvalis {
namespace {

constexpr int CATALOG_VERSION = 4;
constexpr int STATE_VERSION = 7;
// Below this many records one thread reads them faster than several.
constexpr size_t PARALLEL_RECORDS = 8192;
// Keys, quotes and punctuation of one catalogue record.
constexpr size_t RECORD_OVERHEAD = 200;

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string valid_utf8(std::string_view text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    gchar *fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(fixed);
    g_free(fixed);
    return result;
}

// Trims white space, Unicode spaces included (a no-break space pasted into a
// folder name is still a space).
std::string strip_space(std::string_view raw)
{
    std::string text = valid_utf8(raw);
    const char *begin = text.c_str();
    const char *end = begin + text.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin)))
        begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char *last = g_utf8_find_prev_char(begin, end);
        if (!last || !g_unichar_isspace(g_utf8_get_char(last)))
            break;
        end = last;
    }
    return std::string(begin, end);
}

std::string strip_chars(std::string_view text, std::string_view chars)
{
    size_t start = text.find_first_not_of(chars);
    if (start == std::string_view::npos)
        return {};
    return std::string(text.substr(start, text.find_last_not_of(chars) - start + 1));
}

// The first `count` characters (code points) of valid UTF-8.
std::string cut_characters(const std::string &text, size_t count)
{
    const char *p = text.c_str();
    const char *end = p + text.size();
    for (size_t n = 0; n < count && p < end; ++n)
        p = g_utf8_next_char(p);
    return std::string(text.c_str(), p);
}

std::optional<double> number_from_text(std::string_view raw)
{
    std::string text = strip_space(raw);
    std::string_view digits = text;
    // from_chars takes no plus sign; a second sign is never valid.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
            return std::nullopt;
    }
    double value = 0.0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// A number, or a text holding one.  Booleans are not numbers here.
std::optional<double> read_number(element value)
{
    switch (value.type()) {
    case element_type::INT64:
        return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64:
        return static_cast<double>(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return value.get_double().value_unsafe();
    case element_type::STRING:
        return number_from_text(value.get_string().value_unsafe());
    default:
        return std::nullopt;
    }
}

std::optional<double> read_finite(element value)
{
    std::optional<double> number = read_number(value);
    if (number && !std::isfinite(*number))
        return std::nullopt;
    return number;
}

// A whole number: a number with a fraction is cut, a text must hold digits.
std::optional<double> read_whole(element value)
{
    if (value.type() == element_type::STRING) {
        std::string text = strip_space(value.get_string().value_unsafe());
        std::string_view digits = text;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
            digits.remove_prefix(1);
        if (digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return g_ascii_isdigit(c); }))
            return std::nullopt;
    }
    std::optional<double> number = read_finite(value);
    if (!number)
        return std::nullopt;
    return std::trunc(*number);
}

// The truth value of any stored value: 0, "", [], {}, null and false are false.
bool truth(element value)
{
    switch (value.type()) {
    case element_type::BOOL:
        return value.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
        return false;
    case element_type::INT64:
        return value.get_int64().value_unsafe() != 0;
    case element_type::UINT64:
        return value.get_uint64().value_unsafe() != 0;
    case element_type::DOUBLE:
        return value.get_double().value_unsafe() != 0.0;
    case element_type::STRING:
        return !value.get_string().value_unsafe().empty();
    case element_type::ARRAY:
        return value.get_array().value_unsafe().begin() != value.get_array().value_unsafe().end();
    case element_type::OBJECT:
        return value.get_object().value_unsafe().begin() != value.get_object().value_unsafe().end();
    }
    return false;
}

std::optional<element> member(object record, std::string_view key)
{
    element value;
    if (record.at_key(key).get(value) != simdjson::SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<std::string_view> text_of(element value)
{
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        return std::nullopt;
    return text;
}

int clamp_int(double value, int low, int high)
{
    return static_cast<int>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

std::optional<int> read_sidebar_width(element value)
{
    std::optional<double> width = read_whole(value);
    if (!width)
        return std::nullopt;
    return clamp_int(*width, 236, 440);
}

double read_ranged(std::optional<element> value, double low, double high, double fallback)
{
    std::optional<double> number = value ? read_finite(*value) : std::nullopt;
    return number ? std::clamp(*number, low, high) : fallback;
}

bool read_flag(std::optional<element> value, bool missing)
{
    return value ? truth(*value) : missing;
}

bool is_hex_colour(const std::string &text)
{
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(), [](char c) { return g_ascii_isxdigit(c); });
}

std::string read_colour(std::optional<element> value)
{
    std::optional<std::string_view> colour = value ? text_of(*value) : std::nullopt;
    if (!colour)
        return "#FFFFFF";
    std::string upper(*colour);
    for (char &c : upper)
        c = g_ascii_toupper(c);
    return is_hex_colour(upper) ? upper : "#FFFFFF";
}

std::string read_language(std::optional<element> value)
{
    // Files from before the language setting keep Spanish.
    if (!value)
        return "es";
    std::optional<std::string_view> text = text_of(*value);
    if (text && (*text == "es" || *text == "en"))
        return std::string(*text);
    return "auto";
}

double read_interface_scale(std::optional<element> value)
{
    std::optional<double> number = value ? read_finite(*value) : std::nullopt;
    if (!number)
        return 1.0;
    return std::round(std::clamp(*number, 0.5, 2.0) * 100.0) / 100.0;
}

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

bool is_watched_kind(const Channel &channel)
{
    return channel.content_type == "movie" || channel.content_type == "series";
}

// Reads a whole file as simdjson's padded input; nothing when it is missing
// or cannot be read.
std::optional<simdjson::padded_string> read_json_file(const fs::path &file)
{
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        return std::nullopt;
    simdjson::padded_string text;
    if (simdjson::padded_string::load(file.string()).get(text) != simdjson::SUCCESS)
        return std::nullopt;
    return text;
}

// Entries kept by the progress rule, newest first, at most 250; their
// order numbers follow that order.
std::map<std::string, PlaybackProgress> read_progress(std::optional<element> value)
{
    std::map<std::string, PlaybackProgress> progress;
    object record;
    if (!value || value->get_object().get(record) != simdjson::SUCCESS)
        return progress;
    std::vector<std::pair<std::string_view, PlaybackProgress>> kept;
    for (auto field : record) {
        object entry;
        if (field.value.get_object().get(entry) != simdjson::SUCCESS)
            continue;
        auto number = [&](std::string_view key) -> std::optional<double> {
            std::optional<element> item = member(entry, key);
            return item ? read_finite(*item) : std::optional<double>(0.0);
        };
        std::optional<double> position = number("position");
        std::optional<double> duration = number("duration");
        std::optional<double> updated = number("updated");
        if (!position || !duration || !updated || *position < Library::MIN_RESUME_SECONDS ||
            !(*duration > *position) || *updated < 0)
            continue;
        kept.push_back({field.key, {*position, *duration, *updated, 0}});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) {
        return a.second.updated > b.second.updated;
    });
    for (auto &[id, entry] : kept) {
        if (progress.size() >= Library::MAX_PLAYBACK_PROGRESS)
            break;
        entry.order = progress.size();
        progress.emplace(std::string(id), entry);
    }
    return progress;
}

std::map<std::string, std::string> read_group_filters(std::optional<element> value)
{
    std::map<std::string, std::string> filters;
    object record;
    if (!value || value->get_object().get(record) != simdjson::SUCCESS)
        return filters;
    for (auto field : record) {
        if (filters.size() >= Library::MAX_GROUP_FILTERS)
            break;
        std::optional<std::string_view> name = text_of(field.value);
        if (!name)
            continue;
        std::string key = strip_space(field.key);
        std::string group = cut_characters(strip_space(*name), Library::MAX_GROUP_NAME);
        if (!key.empty() && !group.empty())
            filters[key] = group;
    }
    return filters;
}

// Lays the stored favourites and history onto the catalogue's channels.
void lay_marks(std::vector<Channel> &channels, std::optional<element> favorites_value,
               std::optional<element> recent_value)
{
    std::unordered_set<std::string_view> favorites;
    simdjson::dom::array list;
    if (favorites_value && favorites_value->get_array().get(list) == simdjson::SUCCESS)
        for (element item : list)
            if (std::optional<std::string_view> id = text_of(item))
                favorites.insert(*id);
    std::unordered_map<std::string_view, double> recent;
    object record;
    if (recent_value && recent_value->get_object().get(record) == simdjson::SUCCESS)
        for (auto field : record)
            recent.try_emplace(field.key, read_finite(field.value).value_or(0.0));

    for (Channel &channel : channels) {
        const std::string &id = channel.id();
        channel.favorite = favorites.contains(id);
        auto played = recent.find(id);
        // Only movies and series carry a history.
        channel.last_played =
            played != recent.end() && is_watched_kind(channel) ? played->second : 0.0;
    }
}

// What a walk over library.json found.  Records point into the file's text.
struct CatalogueFile {
    std::optional<std::string> playlist_name; // only a non-empty text
    std::optional<std::string> source;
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
    } else if (key == "provider") {
        file.provider = read_provider(value);
    } else if (key == "sidebar_width") {
        file.sidebar_width = read_sidebar_width(value);
    } else if (key == "show_adult") {
        file.show_adult = truth(value);
    }
}

// Walks library.json once with simdjson On Demand; every value but the
// channel records is read (and so validated) as a small DOM of its own.
// The whole file as one DOM would take about as much memory again as the
// catalogue it holds.  Nothing when the text is not a JSON object.
std::optional<CatalogueFile> walk_catalogue(const simdjson::padded_string &text)
{
    simdjson::ondemand::parser walker;
    simdjson::ondemand::document document;
    simdjson::ondemand::object top;
    if (walker.iterate(text).get(document) != simdjson::SUCCESS ||
        document.get_object().get(top) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::parser small;
    CatalogueFile file;
    std::unordered_set<std::string> seen;
    for (auto item : top) {
        simdjson::ondemand::field field;
        std::string_view key;
        if (std::move(item).get(field) != simdjson::SUCCESS ||
            field.unescaped_key().get(key) != simdjson::SUCCESS)
            return std::nullopt;
        simdjson::ondemand::value &value = field.value();
        // The first of repeated keys counts, as with a lookup by key.
        bool first = seen.emplace(key).second;
        simdjson::ondemand::json_type type;
        if (first && key == "channels" && value.type().get(type) == simdjson::SUCCESS &&
            type == simdjson::ondemand::json_type::array) {
            simdjson::ondemand::array list;
            if (value.get_array().get(list) != simdjson::SUCCESS)
                return std::nullopt;
            for (auto record : list) {
                std::string_view raw;
                if (record.raw_json().get(raw) != simdjson::SUCCESS)
                    return std::nullopt;
                file.records.push_back(raw);
            }
            file.channels_is_list = true;
            continue;
        }
        std::string_view raw;
        element parsed;
        // The padding after the file's text makes any slice of it parseable in place.
        if (value.raw_json().get(raw) != simdjson::SUCCESS ||
            small.parse(raw.data(), raw.size(), false).get(parsed) != simdjson::SUCCESS)
            return std::nullopt;
        if (first)
            take_catalogue_value(file, key, parsed);
    }
    if (!document.at_end())
        return std::nullopt;
    return file;
}

enum class RecordsRead { kRead, kRejected, kUnparsable };

// Reads the channel records, on a few threads for a large catalogue, and
// fills each identifier cache on the way since every caller needs them.
// Each worker keeps what it has read in blocks, joined only once every record
// passed: the count of records is only what the file announces, and a
// damaged file of millions of tiny non-records must not be sized as channels.
RecordsRead read_channels(const std::vector<std::string_view> &records,
                          std::vector<Channel> &channels)
{
    std::atomic<bool> rejected = false;
    std::atomic<bool> unparsable = false;
    auto read_range = [&](size_t begin, size_t end, ChannelBlocks &read) {
        simdjson::dom::parser parser;
        for (size_t i = begin; i < end && !unparsable.load(std::memory_order_relaxed); ++i) {
            element record;
            if (parser.parse(records[i].data(), records[i].size(), false).get(record) !=
                simdjson::SUCCESS) {
                unparsable = true;
                return;
            }
            // After a rejection the rest is only checked for being JSON at all.
            if (rejected.load(std::memory_order_relaxed))
                continue;
            try {
                Channel channel = Channel::from_dict(record);
                channel.id();
                read.push_back(std::move(channel));
            } catch (const std::exception &) {
                rejected = true;
            }
        }
    };
    size_t workers = records.size() < PARALLEL_RECORDS
                         ? 1
                         : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    size_t share = (records.size() + workers - 1) / std::max<size_t>(workers, 1);
    std::vector<ChannelBlocks> parts(workers);
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
        size_t begin = std::min(records.size(), w * share);
        size_t end = std::min(records.size(), begin + share);
        try {
            threads.emplace_back(read_range, begin, end, std::ref(parts[w]));
        } catch (const std::system_error &) {
            read_range(begin, end, parts[w]);
        }
    }
    read_range(0, std::min(records.size(), share), parts[0]);
    for (std::thread &thread : threads)
        thread.join();
    if (unparsable)
        return RecordsRead::kUnparsable;
    if (rejected)
        return RecordsRead::kRejected;
    channels.reserve(records.size());
    for (ChannelBlocks &part : parts)
        part.drain([&](Channel &channel) { channels.push_back(std::move(channel)); });
    return RecordsRead::kRead;
}

void write_provider(JsonWriter &out, const ProviderProfile &profile)
{
    out.begin_object();
    for (const auto &[key, value] : profile)
        out.key(key).string(value);
    out.end_object();
}

std::string catalog_text(const std::string &name, const std::string &source,
                         const ProviderProfile &provider, const std::vector<Channel> &channels)
{
    JsonWriter out(JsonWriter::Style::kCompact);
    // Room for the whole text up front: regrowing a text of tens of
    // megabytes would briefly hold it twice.
    size_t room = 1024 + name.size() + source.size();
    for (const Channel &channel : channels)
        room += RECORD_OVERHEAD + channel.name.size() + channel.url.size() + channel.group.size() +
                channel.logo.size() + channel.tvg_id.size() + channel.number.size() +
                channel.content_type.size() + channel.plot.size() + channel.rating.size() +
                channel.release_date.size() + channel.search_terms.size();
    out.reserve(room + room / 32);
    out.begin_object();
    out.key("version").number(CATALOG_VERSION);
    out.key("playlist_name").string(name);
    out.key("source").string(source);
    out.key("provider");
    write_provider(out, provider);
    out.key("channels").begin_array();
    for (const Channel &channel : channels)
        channel.to_dict(out, false);
    out.end_array();
    out.end_object();
    return out.take();
}

} // namespace

Library::Library(fs::path folder)
    : data_dir(folder.empty() ? orvalis::data_dir() : std::move(folder)),
      path(data_dir / "library.json"), state_path(data_dir / "state.json"),
      downloads_path(data_dir / "downloads.json")
{
    load();
}

void Library::set_provider(ProviderProfile profile)
{
    _provider.store(std::make_shared<const ProviderProfile>(std::move(profile)));
}

void Library::load()
{
    _load_catalog();
    _load_state();
}

void Library::_load_catalog()
{
    std::optional<simdjson::padded_string> text = read_json_file(path);
    if (!text)
        return;
    std::optional<CatalogueFile> file = walk_catalogue(*text);
    if (!file)
        return;
    std::vector<Channel> loaded;
    if (file->channels_is_list) {
        RecordsRead result = read_channels(file->records, loaded);
        if (result == RecordsRead::kUnparsable)
            return;
        // One rejected record makes the whole catalogue unreadable.
        if (result == RecordsRead::kRejected)
            loaded.clear();
    }
    playlist_name = file->playlist_name.value_or(std::string(DEFAULT_PLAYLIST_NAME));
    source = file->source.value_or(std::string());
    set_provider(file->provider.value_or(ProviderProfile()));
    if (file->sidebar_width)
        sidebar_width = *file->sidebar_width;
    if (file->show_adult)
        show_adult = *file->show_adult;
    channels = std::move(loaded);
}

void Library::_load_state()
{
    std::optional<simdjson::padded_string> text = read_json_file(state_path);
    if (!text)
        return;
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(*text).get(root) != simdjson::SUCCESS)
        return;
    object file;
    if (root.get_object().get(file) != simdjson::SUCCESS)
        return;
    auto at = [&](std::string_view key) { return member(file, key); };

    std::optional<element> value = at("sidebar_width");
    sidebar_width = value ? read_sidebar_width(*value).value_or(270) : 270;
    show_adult = read_flag(at("show_adult"), false);
    volume = read_ranged(at("volume"), 0.0, 2.0, 1.0);
    video_brightness = read_ranged(at("video_brightness"), -0.2, 0.2, 0.0);
    video_contrast = read_ranged(at("video_contrast"), 0.8, 1.2, 1.0);
    video_saturation = read_ranged(at("video_saturation"), 0.8, 1.2, 1.0);
    // Half sizes go to the even neighbour, as the default rounding mode does.
    subtitle_size = static_cast<int>(std::nearbyint(read_ranged(at("subtitle_size"), 8, 60, 28)));

    subtitle_color = read_colour(at("subtitle_color"));
    language = read_language(at("language"));
    interface_scale = read_interface_scale(at("interface_scale"));

    download_dir.clear();
    if ((value = at("download_dir")))
        if (std::optional<std::string_view> folder = text_of(*value))
            download_dir = _restore_download_dir(*folder);
    std::optional<element> movies = at("download_movies_dir");
    if (!movies) {
        // Written before folder names were stored: the folders already on disk.
        download_movies_dir = LEGACY_MOVIES_DIRNAME;
        download_series_dir = LEGACY_SERIES_DIRNAME;
    } else {
        auto folder_name = [](std::optional<element> name) {
            std::optional<std::string_view> text = name ? text_of(*name) : std::nullopt;
            return text ? _restore_folder_name(*text) : std::string();
        };
        download_movies_dir = folder_name(movies);
        download_series_dir = folder_name(at("download_series_dir"));
    }
    download_organize = read_flag(at("download_organize"), true);
    value = at("download_concurrency");
    std::optional<double> concurrency = value ? read_finite(*value) : std::nullopt;
    download_concurrency =
        concurrency ? clamp_int(std::trunc(std::clamp(*concurrency, 1.0, 3.0)), 1, 3) : 1;
    download_pause_on_play = read_flag(at("download_pause_on_play"), true);
    download_autoresume = read_flag(at("download_autoresume"), true);
    download_notify = read_flag(at("download_notify"), true);

    playback_progress = read_progress(at("playback_progress"));
    _next_progress_order = playback_progress.size();
    group_filters = read_group_filters(at("group_filters"));
    lay_marks(channels, at("favorites"), at("recent"));
}

std::string Library::_catalog_json() const
{
    return catalog_text(playlist_name, source, *provider(), channels);
}

std::string Library::_state_json() const
{
    return _state_json(channels);
}

std::string Library::_state_json(const std::vector<Channel> &catalog) const
{
    JsonWriter out(JsonWriter::Style::kSpaced);
    out.begin_object();
    out.key("version").number(STATE_VERSION);
    out.key("sidebar_width").number(sidebar_width);
    out.key("show_adult").boolean(show_adult);
    out.key("volume").number(volume);
    out.key("video_brightness").number(video_brightness);
    out.key("video_contrast").number(video_contrast);
    out.key("video_saturation").number(video_saturation);
    out.key("subtitle_size").number(subtitle_size);
    out.key("subtitle_color").string(subtitle_color);
    out.key("language").string(language);
    out.key("interface_scale").number(interface_scale);
    out.key("download_dir").string(download_dir);
    out.key("download_movies_dir").string(download_movies_dir);
    out.key("download_series_dir").string(download_series_dir);
    out.key("download_organize").boolean(download_organize);
    out.key("download_concurrency").number(download_concurrency);
    out.key("download_pause_on_play").boolean(download_pause_on_play);
    out.key("download_autoresume").boolean(download_autoresume);
    out.key("download_notify").boolean(download_notify);

    out.key("favorites").begin_array();
    for (const Channel &channel : catalog)
        if (channel.favorite)
            out.string(channel.id());
    out.end_array();
    out.key("recent").begin_object();
    for (const Channel &channel : catalog)
        if (is_watched_kind(channel) && channel.last_played > 0)
            out.key(channel.id()).number(channel.last_played);
    out.end_object();

    std::vector<const std::pair<const std::string, PlaybackProgress> *> progress;
    for (const auto &entry : playback_progress)
        progress.push_back(&entry);
    std::sort(progress.begin(), progress.end(),
              [](auto *a, auto *b) { return a->second.order < b->second.order; });
    out.key("playback_progress").begin_object();
    for (const auto *entry : progress) {
        out.key(entry->first).begin_object();
        out.key("position").number(entry->second.position);
        out.key("duration").number(entry->second.duration);
        out.key("updated").number(entry->second.updated);
        out.end_object();
    }
    out.end_object();
    out.key("group_filters").begin_object();
    for (const auto &[view, group] : group_filters)
        out.key(view).string(group);
    out.end_object();
    out.end_object();
    return out.take();
}

void Library::save_catalog()
{
    write_file_atomically(path, _catalog_json());
}

void Library::save_state()
{
    write_file_atomically(state_path, _state_json());
}

void Library::replace(Playlist playlist, std::optional<ProviderProfile> profile)
{
    std::unordered_map<std::string, std::pair<bool, double>> marks;
    marks.reserve(channels.size());
    for (const Channel &channel : channels)
        marks.insert_or_assign(channel.id(), std::pair{channel.favorite, channel.last_played});
    if (!marks.empty())
        for (Channel &channel : playlist.channels) {
            auto found = marks.find(channel.id());
            if (found != marks.end())
                std::tie(channel.favorite, channel.last_played) = found->second;
        }
    ProviderProfile new_provider = profile ? std::move(*profile) : ProviderProfile();

    // Both files first: a failed write leaves the catalogue in memory as it was.
    write_file_atomically(
        path, catalog_text(playlist.name, playlist.source, new_provider, playlist.channels));
    write_file_atomically(state_path, _state_json(playlist.channels));

    playlist_name = std::move(playlist.name);
    source = std::move(playlist.source);
    set_provider(std::move(new_provider));
    channels = std::move(playlist.channels);
}

Channel *Library::_find(const std::string &channel_id)
{
    for (Channel &channel : channels)
        if (channel.id() == channel_id)
            return &channel;
    return nullptr;
}

bool Library::toggle_favorite(const std::string &channel_id)
{
    Channel *channel = _find(channel_id);
    if (!channel)
        return false;
    channel->favorite = !channel->favorite;
    try {
        save_state();
    } catch (...) {
        channel->favorite = !channel->favorite;
        throw;
    }
    return channel->favorite;
}

void Library::mark_played(const std::string &channel_id)
{
    Channel *channel = _find(channel_id);
    if (!channel || !is_watched_kind(*channel))
        return;
    double before = channel->last_played;
    channel->last_played = now_seconds();
    try {
        save_state();
    } catch (...) {
        channel->last_played = before;
        throw;
    }
}

double Library::playback_position(const std::string &channel_id) const
{
    auto found = playback_progress.find(channel_id);
    return found == playback_progress.end() ? 0.0 : found->second.position;
}

double Library::playback_fraction(const std::string &channel_id) const
{
    auto found = playback_progress.find(channel_id);
    if (found == playback_progress.end() || !(found->second.duration > 0))
        return 0.0;
    return std::clamp(found->second.position / found->second.duration, 0.0, 1.0);
}

bool Library::remember_playback_position(const std::string &channel_id, double position,
                                         double duration)
{
    if (channel_id.empty() || !std::isfinite(position) || !std::isfinite(duration))
        return false;
    double ratio = duration > 0 ? position / duration : 0.0;
    bool completed =
        duration > 0 && (ratio >= COMPLETION_RATIO ||
                         (duration - position <= COMPLETION_REMAINING_SECONDS && ratio >= 0.9));
    if (position < MIN_RESUME_SECONDS || !(duration > position) || completed)
        return playback_progress.erase(channel_id) > 0;

    auto found = playback_progress.find(channel_id);
    if (found != playback_progress.end() && std::abs(found->second.position - position) < 1.0)
        return false;
    uint64_t order =
        found != playback_progress.end() ? found->second.order : _next_progress_order++;
    playback_progress[channel_id] = {position, duration, now_seconds(), order};

    if (playback_progress.size() > MAX_PLAYBACK_PROGRESS) {
        auto oldest = std::min_element(playback_progress.begin(), playback_progress.end(),
                                       [](const auto &a, const auto &b) {
                                           return std::pair(a.second.updated, a.second.order) <
                                                  std::pair(b.second.updated, b.second.order);
                                       });
        playback_progress.erase(oldest);
    }
    return true;
}

bool Library::clear_playback_position(const std::string &channel_id)
{
    return playback_progress.erase(channel_id) > 0;
}

bool Library::remember_group_filter(std::string_view view_key, std::string_view group)
{
    std::string key = strip_space(view_key);
    std::string name = cut_characters(strip_space(group), MAX_GROUP_NAME);
    if (key.empty())
        return false;
    if (name.empty())
        return group_filters.erase(key) > 0;
    auto found = group_filters.find(key);
    if (found != group_filters.end() && found->second == name)
        return false;
    if (found == group_filters.end() && group_filters.size() >= MAX_GROUP_FILTERS)
        return false;
    group_filters[key] = std::move(name);
    return true;
}

namespace {

// Assigns a field, writes the state, and puts the field back if the write fails.
template <typename Field, typename Value, typename Save>
void assign_and_save(Field &field, Value value, Save save)
{
    Field before = field;
    field = std::move(value);
    try {
        save();
    } catch (...) {
        field = std::move(before);
        throw;
    }
}

} // namespace

void Library::remember_language(std::string_view preference)
{
    std::string value(preference == "es" || preference == "en" ? preference : "auto");
    assign_and_save(language, std::move(value), [this] { save_state(); });
}

void Library::remember_download_dir(std::string_view folder)
{
    assign_and_save(download_dir, _restore_download_dir(folder), [this] { save_state(); });
}

void Library::remember_download_folders(std::string_view movies, std::string_view series)
{
    std::string movies_before = download_movies_dir;
    download_movies_dir = _restore_folder_name(movies);
    try {
        assign_and_save(download_series_dir, _restore_folder_name(series),
                        [this] { save_state(); });
    } catch (...) {
        download_movies_dir = std::move(movies_before);
        throw;
    }
}

std::string Library::_restore_folder_name(std::string_view name)
{
    std::string text = strip_chars(strip_space(name), ". ");
    // On Windows "C:x" names a folder on another drive, so a colon could
    // climb out of the download folder as surely as a separator.
    const char *refused = IS_WINDOWS ? "/\\:" : "/\\";
    if (text.empty() || text.find_first_of(refused) != std::string::npos)
        return {};
    return cut_characters(text, MAX_FOLDER_NAME);
}

std::string Library::_restore_download_dir(std::string_view folder)
{
    std::string text = strip_space(folder);
    if (!text.empty() && text[0] == '~' &&
        (text.size() == 1 || text[1] == '/' || (IS_WINDOWS && text[1] == '\\'))) {
        std::u8string home = home_dir().u8string();
        text = std::string(home.begin(), home.end()) + text.substr(1);
    }
    std::u8string utf8(text.begin(), text.end());
    if (text.empty() || !fs::path(utf8).is_absolute())
        return {};
    return text;
}

} // namespace orvalis
