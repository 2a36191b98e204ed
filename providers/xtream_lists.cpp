#include "providers/xtream_lists.h"

#include <algorithm>
#include <deque>
#include <optional>

#include <glib.h>

#include "base/json_reader.h"
#include "base/json_spans.h"
#include "base/language.h"
#include "base/timing.h"
#include "providers/search_words.h"
#include "providers/xtream_address.h"
#include "providers/xtream_client.h"
#include "providers/xtream_text.h"

namespace orvalis {
namespace {

namespace od = simdjson::ondemand;

constexpr std::string_view NO_CATEGORY = DEFAULT_GROUP;

using json::consume;

bool is_scalar(od::json_type type)
{
    return type != od::json_type::object && type != od::json_type::array;
}

enum Slot {
    STREAM_ID,
    SERIES_ID,
    NAME,
    CATEGORY_ID,
    NUM,
    STREAM_ICON,
    COVER,
    CONTAINER_EXTENSION,
    PLOT,
    RATING,
    RATING_5BASED,
    RELEASE_DATE_CAMEL,
    RELEASE_DATE,
    SLOT_COUNT,
    NO_SLOT = -1
};

constexpr std::array<std::pair<std::string_view, int>, SLOT_COUNT> SLOT_KEYS = {{
    {"stream_id", STREAM_ID},
    {"series_id", SERIES_ID},
    {"name", NAME},
    {"category_id", CATEGORY_ID},
    {"num", NUM},
    {"stream_icon", STREAM_ICON},
    {"cover", COVER},
    {"container_extension", CONTAINER_EXTENSION},
    {"plot", PLOT},
    {"rating", RATING},
    {"rating_5based", RATING_5BASED},
    {"releaseDate", RELEASE_DATE_CAMEL},
    {"release_date", RELEASE_DATE},
}};

constexpr int SEARCH_FIELD_COUNT = std::size(SEARCH_METADATA_FIELDS);

constexpr int SEARCH_FIELD_BASE = 100;

// Which slot or search field a key fills: SEARCH_FIELD_BASE + index for a
// search field, NO_SLOT for any other key.  Keys are grouped by length, so
// most keys of an item are told apart without comparing a single byte.
int field_of(std::string_view key)
{
    constexpr size_t LONGEST = 24;
    static const auto by_length = [] {
        std::array<std::vector<std::pair<std::string_view, int>>, LONGEST + 1> table;
        for (const auto &[name, slot] : SLOT_KEYS)
            table[name.size()].emplace_back(name, slot);
        for (int i = 0; i < SEARCH_FIELD_COUNT; ++i)
            table[SEARCH_METADATA_FIELDS[i].size()].emplace_back(SEARCH_METADATA_FIELDS[i],
                                                                 SEARCH_FIELD_BASE + i);
        return table;
    }();
    if (key.size() > LONGEST)
        return NO_SLOT;
    // The first byte tells most names of one length apart without a call.
    for (const auto &[name, code] : by_length[key.size()])
        if (name[0] == key[0] && name == key)
            return code;
    return NO_SLOT;
}

// The fields of one item, reused from item to item so that reading a list
// allocates only for the channels it makes.  Texts are views of the slice
// being read, or of the scratch texts numbers are written to.
struct ItemFields {
    std::array<std::string_view, SLOT_COUNT> text;
    std::array<std::string, SLOT_COUNT> numbers;
    std::array<std::vector<std::string_view>, SEARCH_FIELD_COUNT> search;
    std::array<std::deque<std::string>, SEARCH_FIELD_COUNT> search_numbers; // stay in place

    void reset()
    {
        text.fill({});
        for (auto &values : search)
            values.clear();
    }

    void add_search(int field, od::value value)
    {
        auto &values = search[field];
        auto &numbers = search_numbers[field];
        if (numbers.size() == values.size())
            numbers.emplace_back();
        values.push_back(field_view(value, numbers[values.size()]));
    }

    void read_search(int field, od::value value)
    {
        search[field].clear();
        od::json_type type = value.type().value();
        if (type == od::json_type::array) {
            for (auto item : value.get_array()) {
                od::value element = item.value();
                od::json_type element_type = element.type().value();
                if (element_type == od::json_type::string || element_type == od::json_type::number)
                    add_search(field, element);
                else
                    consume(element);
            }
        } else if (type == od::json_type::string || type == od::json_type::number) {
            add_search(field, value);
        } else {
            consume(value);
        }
    }

    void read(od::object object)
    {
        reset();
        for (auto field : object) {
            std::string_view key = field.escaped_key().value();
            od::value value = field.value().value();
            int code = field_of(key);
            if (code >= SEARCH_FIELD_BASE) {
                read_search(code - SEARCH_FIELD_BASE, value);
            } else if (code != NO_SLOT) {
                if (is_scalar(value.type().value())) {
                    text[code] = field_view(value, numbers[code]);
                } else {
                    text[code] = {};
                    consume(value);
                }
            } else {
                consume(value);
            }
        }
    }

    // The joined words, valid until the next item.
    std::string_view search_words()
    {
        words.clear();
        for (const auto &values : search)
            for (std::string_view value : values)
                words.add(value);
        return words.view();
    }

    SearchWords words;

    std::string_view first_of(Slot first, Slot second) const
    {
        return text[first].empty() ? text[second] : text[first];
    }
};

// The texts an item makes rather than reads, in buffers reused from item
// to item.
struct MadeTexts {
    std::string url;
    std::string tvg_id;
    std::string extension;

    void placeholder(std::string_view kind, std::string_view id, std::string_view extension_text)
    {
        url.assign("xtream://").append(kind).append("/");
        append_percent_encoded(url, id);
        if (!extension_text.empty())
            url.append(".").append(extension_text);
    }

    void identifier(const CatalogContext &context, std::string_view kind, std::string_view id)
    {
        tvg_id.assign("xtream:").append(context.server_key).append(":").append(context.username);
        tvg_id.append(":");
        if (!kind.empty())
            tvg_id.append(kind).append(":");
        tvg_id.append(id);
    }

    std::string_view lower_extension(std::string_view text)
    {
        extension = text.empty() ? std::string_view("mp4") : text;
        for (char &c : extension)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return extension;
    }
};

// Adds the entry of one item, or nothing when it lacks an id or a name.
void add_entry(ListKind kind, ItemFields &item, const CatalogContext &context, MadeTexts &made,
               Catalog &catalog)
{
    std::string_view id = trim_ascii(item.text[kind == ListKind::SERIES ? SERIES_ID : STREAM_ID]);
    std::string_view name = trim_ascii(item.text[NAME]);
    if (id.empty() || name.empty())
        return;
    EntryFields fields;
    fields.name = name;
    fields.group = item.text[CATEGORY_ID];
    fields.search_terms = item.search_words();
    switch (kind) {
    case ListKind::LIVE:
        made.placeholder("live", id, context.live_format);
        made.identifier(context, {}, id);
        fields.logo = item.text[STREAM_ICON];
        fields.number = item.first_of(NUM, STREAM_ID);
        fields.content_type = "live";
        break;
    case ListKind::MOVIES:
        made.placeholder("movie", id, made.lower_extension(item.text[CONTAINER_EXTENSION]));
        made.identifier(context, "movie", id);
        fields.logo = item.text[STREAM_ICON];
        fields.number = item.text[NUM];
        fields.content_type = "movie";
        fields.plot = item.text[PLOT];
        fields.rating = item.text[RATING];
        fields.release_date = item.first_of(RELEASE_DATE_CAMEL, RELEASE_DATE);
        break;
    default:
        made.placeholder("show", id, {});
        made.identifier(context, "series", id);
        fields.logo = item.text[COVER];
        fields.content_type = "series";
        fields.plot = item.text[PLOT];
        fields.rating = item.first_of(RATING, RATING_5BASED);
        fields.release_date = item.first_of(RELEASE_DATE_CAMEL, RELEASE_DATE);
        break;
    }
    fields.url = made.url;
    fields.tvg_id = made.tvg_id;
    catalog.add(fields);
}

void read_categories(od::array items, CategoryMap &categories)
{
    std::string id, name;
    for (auto entry : items) {
        od::value item = entry.value();
        if (item.type().value() != od::json_type::object) {
            consume(item);
            continue;
        }
        bool has_id = false;
        id.clear();
        name.clear();
        for (auto field : item.get_object()) {
            std::string_view key = field.escaped_key().value();
            od::value value = field.value().value();
            od::json_type type = value.type().value();
            if (key == "category_id" && is_scalar(type)) {
                has_id = type != od::json_type::null;
                field_text(value, id);
                // The key keeps a zero id, which plain field text drops.
                if (has_id && id.empty() && type == od::json_type::number)
                    id = "0";
            } else if (key == "category_name" && is_scalar(type)) {
                field_text(value, name);
            } else {
                if (key == "category_id")
                    has_id = true, id.clear();
                consume(value);
            }
        }
        if (has_id)
            categories[id] = name.empty() ? std::string(NO_CATEGORY) : name;
    }
}

void read_streams(ListKind kind, od::array items, const CatalogContext &context, Catalog &channels)
{
    ItemFields fields;
    MadeTexts made;
    for (auto entry : items) {
        od::value item = entry.value();
        if (item.type().value() != od::json_type::object) {
            consume(item);
            continue;
        }
        fields.read(item.get_object());
        add_entry(kind, fields, context, made, channels);
    }
}

} // namespace

std::string lower_extension(const std::string &text)
{
    return text.empty() ? std::string("mp4") : lower_ascii(text);
}

namespace {

// Items are parsed a slice at a time: a parser's index of a whole list costs
// four bytes per token, which for an answer of small items is more than the
// answer itself, on top of the catalogue made of it.
constexpr size_t SLICE_BYTES = size_t(1) << 20;
// How far reading goes between two reports of the bytes it has passed.
constexpr size_t REPORT_EVERY = size_t(4) << 20;

bool is_category_list(ListKind kind)
{
    return kind == ListKind::LIVE_CATEGORIES || kind == ListKind::VOD_CATEGORIES ||
           kind == ListKind::SERIES_CATEGORIES;
}

} // namespace

ListReader::ListReader(ListKind kind, const CatalogContext &context)
    : _kind(kind), _context(context)
{}

ListReader::~ListReader() = default;

void ListReader::read(simdjson::padded_string_view text, bool complete, const ReadPassed &passed)
{
    if (_state == State::DONE)
        return;
    try {
        if (is_category_list(_kind)) {
            if (complete)
                _read_categories(text);
            return;
        }
        // Waiting for a slice's worth keeps an item cut by the end of what
        // has arrived from being scanned over and over.
        if (!complete && text.size() - _resume < 2 * SLICE_BYTES)
            return;
        if (!_read_items(text, complete, passed))
            _fail();
    } catch (const simdjson::simdjson_error &) {
        _fail();
    }
}

void ListReader::_read_categories(simdjson::padded_string_view text)
{
    _state = State::DONE;
    od::parser parser;
    od::document document = parser.iterate(text);
    if (document.type().value() != od::json_type::array)
        return;
    read_categories(document.get_array(), _part.categories);
    if (!document.at_end())
        _part = ListPart();
}

// Reads the items complete in `text` from where the last call stopped;
// false when the text cannot be a list of values followed by nothing but
// white space.  Throws simdjson::simdjson_error for an item that is not
// valid JSON.
bool ListReader::_read_items(std::string_view text, bool complete, const ReadPassed &passed)
{
    JsonSpans spans(text);
    if (_state == State::START) {
        size_t at = spans.skip_space(0);
        if (at == text.size() && !complete)
            return true;
        // Anything but a list reads as an empty one.
        if (!spans.at(at, '[')) {
            _state = State::DONE;
            return true;
        }
        if (complete)
            _part.channels.reserve(text.size() / 64, text.size());
        _resume = at + 1;
        _state = State::ITEMS;
    }
    while (_state == State::ITEMS) {
        // `_resume` is just past the "[" or a ",": an item comes next, or
        // the end of a list that has none.
        size_t begin = spans.skip_space(_resume);
        if (_read_guessed_slice(spans, begin, passed))
            continue;
        size_t at = begin;
        size_t end = begin;
        bool closed = false;
        bool waiting = false; // the rest has not arrived yet
        for (;;) {
            at = spans.skip_space(at);
            if (at == text.size()) {
                waiting = true;
                break;
            }
            if (_first && end == begin && spans.at(at, ']')) {
                closed = true;
                _resume = at + 1;
                break;
            }
            size_t stop = spans.skip_value(at);
            size_t after = stop == std::string_view::npos ? stop : spans.skip_space(stop);
            if (after == std::string_view::npos || after == text.size()) {
                waiting = true; // the item or what follows it is cut short
                break;
            }
            if (stop == at)
                return false;
            end = stop;
            if (spans.at(after, ']')) {
                closed = true;
                _resume = after + 1;
                break;
            }
            if (!spans.at(after, ','))
                return false;
            at = _resume = after + 1;
            if (end - begin >= SLICE_BYTES)
                break;
        }
        if (end > begin) {
            _read_slice(spans.slice(begin, end), _part.channels);
            _passed(passed);
        }
        if (closed)
            _state = State::CLOSED;
        else if (waiting)
            return !complete;
    }
    if (complete) {
        _state = State::DONE;
        if (spans.skip_space(_resume) != text.size())
            return false;
        _part.channels.seal();
    }
    return true;
}

// Reads a slice of about SLICE_BYTES cut where an item seems to start,
// without walking the items first: the walk finds the exact cuts, but costs
// as much again as the parse.  `begin` follows a true separator, and a slice
// that reads as a list from there ends at one too, so a slice that reads was
// cut between items.  False, with what it added rolled back, when no cut
// lies ahead or the slice does not read; the exact walk then decides.
bool ListReader::_read_guessed_slice(const JsonSpans &spans, size_t begin, const ReadPassed &passed)
{
    size_t next = spans.next_object_start(begin, begin + SLICE_BYTES, spans.size());
    if (next == spans.size())
        return false;
    size_t comma = spans.space_before(next, begin) - 1;
    size_t stop = spans.space_before(comma, begin);
    Catalog::Mark mark = _part.channels.mark();
    try {
        _read_slice(spans.slice(begin, stop), _part.channels);
    } catch (const simdjson::simdjson_error &) {
        _part.channels.roll_back(mark);
        return false;
    }
    _resume = comma + 1;
    _passed(passed);
    return true;
}

void ListReader::_read_slice(std::string_view items, Catalog &channels)
{
    std::string_view list = as_list(_slice, items, simdjson::SIMDJSON_PADDING);
    od::document document =
        _parser.iterate(simdjson::padded_string_view(list.data(), list.size(), _slice.size()));
    read_streams(_kind, document.get_array(), _context, channels);
    if (!document.at_end())
        throw simdjson::simdjson_error(simdjson::TAPE_ERROR);
}

void ListReader::_passed(const ReadPassed &passed)
{
    _first = false;
    if (passed && _resume - _reported >= REPORT_EVERY) {
        passed(_reported, _resume);
        _reported = _resume;
    }
}

void ListReader::_fail()
{
    _part = ListPart();
    _state = State::DONE;
}

ListPart ListReader::take()
{
    return std::move(_part);
}

ListPart read_list(ListKind kind, simdjson::padded_string_view json, const CatalogContext &context,
                   const ReadPassed &passed)
{
    TimingScope timing(LIST_ACTIONS[static_cast<size_t>(kind)]);
    ListReader reader(kind, context);
    reader.read(json, true, passed);
    return reader.take();
}

XtreamResult assemble(const std::string &server, const CatalogContext &context,
                      const Account &account, std::array<ListPart, 6> &parts)
{
    check_status(account.status);
    size_t total = 0;
    for (const auto &part : parts)
        total += part.channels.size();
    if (total == 0)
        throw XtreamError(_("La cuenta es válida, pero no contiene canales, películas ni series."));

    XtreamResult result;
    Catalog &channels = result.playlist.channels;
    for (size_t list = 1; list < parts.size(); list += 2) {
        const CategoryMap &categories = parts[list - 1].categories;
        parts[list].channels.rename_groups([&](std::string_view id) {
            auto found = categories.find(std::string(id));
            return found != categories.end() ? found->second : std::string(NO_CATEGORY);
        });
        channels.append(std::move(parts[list].channels));
    }

    std::string name = provider_name(server);
    result.playlist.name = name;
    result.playlist.source = std::string(PROVIDER_FALLBACK_NAME) + " · " + name;
    result.profile = {
        {"kind", "xtream"},
        {"server", server},
        {"username", context.username},
        {"output", context.live_format},
        {"expiry", account.expiry},
        {"status", account.status.empty() ? std::string("Active") : account.status},
        {"max_connections", account.max_connections},
    };
    result.account_message = account.expiry_label + connection_note(account.max_connections);
    return result;
}

} // namespace orvalis
