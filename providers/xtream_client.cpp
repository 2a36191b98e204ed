#include "providers/xtream_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <glib.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/http_client.h"
#include "base/language.h"
#include "catalog/channel_blocks.h"
#include "providers/json_buffer.h"
#include "providers/xtream_text.h"

namespace orvalis {

namespace {

namespace od = simdjson::ondemand;

constexpr std::string_view NO_CATEGORY = "Sin categoría";
constexpr std::string_view PROVIDER_FALLBACK_NAME = "Proveedor IPTV";
constexpr int POOL_SIZE = 4;

std::string invalid_answer_message()
{
    return _("El servidor no devolvió una respuesta IPTV válida.");
}

// ---------------------------------------------------------------------------
// Addresses

struct GFreeDeleter {
    void operator()(char *text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

struct SplitUri {
    bool valid = false;
    std::string scheme, host;
    bool has_userinfo = false, has_query = false, has_fragment = false;
};

SplitUri split_uri(const std::string &text)
{
    char *scheme = nullptr, *userinfo = nullptr, *host = nullptr, *path = nullptr, *query = nullptr,
         *fragment = nullptr;
    int port = -1;
    SplitUri out;
    out.valid = g_uri_split(text.c_str(), G_URI_FLAGS_ENCODED, &scheme, &userinfo, &host, &port,
                            &path, &query, &fragment, nullptr);
    GText owned[] = {GText(scheme), GText(userinfo), GText(host),
                     GText(path),   GText(query),    GText(fragment)};
    if (!out.valid)
        return out;
    out.scheme = scheme ? scheme : "";
    out.host = host ? host : "";
    out.has_userinfo = userinfo != nullptr;
    out.has_query = query != nullptr;
    out.has_fragment = fragment != nullptr;
    return out;
}

std::string provider_name(std::string_view server)
{
    SplitUri uri = split_uri(std::string(server));
    return uri.host.empty() ? std::string(PROVIDER_FALLBACK_NAME) : lower_ascii(uri.host);
}

std::string request_base(const std::string &server, std::string_view username,
                         const std::string &password)
{
    return server + "/player_api.php?username=" + form_encode(username) +
           "&password=" + form_encode(password);
}

// ---------------------------------------------------------------------------
// Reading an answer

} // namespace

// Every error is an XtreamError whose message never holds the address.
JsonBuffer XtreamClient::_read_json(const std::string &url) const
{
    HttpOptions options;
    options.headers = {"User-Agent: " + std::string(XTREAM_USER_AGENT), "Accept: application/json"};
    options.connect_timeout_ms = _timeout_ms;
    options.read_timeout_ms = _timeout_ms;
    options.max_bytes = XTREAM_MAX_ANSWER_BYTES;
    JsonBuffer body;
    HttpResponse response;
    try {
        response = http_get(url, options, [&body](std::string_view piece) {
            body.append(piece);
            return true;
        });
    } catch (const HttpError &error) {
        if (error.kind == HttpError::kStatus && (error.status == 401 || error.status == 403))
            throw XtreamError(_("El servidor rechazó el usuario o la contraseña."));
        if (error.kind == HttpError::kStatus)
            throw XtreamError(format(_("El servidor respondió con el error HTTP {code}."), "code",
                                     std::to_string(error.status)));
        if (error.kind == HttpError::kTimeout)
            throw XtreamError(_("El servidor tardó demasiado en responder."));
        throw XtreamError(
            _("No se pudo contactar con el servidor. Revisa la dirección y tu conexión."));
    }
    if (response.truncated || body.size() > XTREAM_MAX_ANSWER_BYTES)
        throw XtreamError(_("La respuesta del proveedor es demasiado grande."));
    return body;
}

namespace {

// ---------------------------------------------------------------------------
// The account

struct Account {
    std::string status;          // trimmed, possibly empty
    std::string live_format;     // "m3u8" or "ts"
    std::string expiry;          // whole seconds or empty
    std::string expiry_label;    // translated
    std::string max_connections; // as received
};

bool lists_m3u8(simdjson::dom::element formats)
{
    if (formats.is_string())
        return formats.get_string().value_unsafe().find("m3u8") != std::string_view::npos;
    simdjson::dom::array items;
    if (formats.get_array().get(items))
        return false;
    for (auto item : items)
        if (item.is_string() && item.get_string().value_unsafe() == "m3u8")
            return true;
    return false;
}

std::string date_label(int64_t seconds)
{
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (static_cast<int64_t>(when) != seconds || !localtime_r(&when, &local) ||
        local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999)
        return {};
    char text[64];
    std::string pattern = _("%d/%m/%Y");
    if (std::strftime(text, sizeof text, pattern.c_str(), &local) == 0)
        return {};
    return text;
}

void _format_expiry(simdjson::dom::object user_info, Account &account)
{
    simdjson::dom::element value;
    std::optional<int64_t> seconds;
    bool none = user_info.at_key("exp_date").get(value) != simdjson::SUCCESS || value.is_null();
    if (!none) {
        if (value.is_string()) {
            std::string_view text = value.get_string().value_unsafe();
            none = text.empty() || text == "0";
            if (!none)
                seconds = parse_whole(text);
        } else if (value.is_int64()) {
            seconds = value.get_int64().value_unsafe();
            none = *seconds == 0;
        } else if (value.is_bool()) {
            none = !value.get_bool().value_unsafe();
        }
    }
    if (none) {
        account.expiry_label = _("Sin fecha de vencimiento");
        return;
    }
    std::string date = seconds ? date_label(*seconds) : std::string();
    if (date.empty()) {
        account.expiry_label = _("Cuenta conectada");
        return;
    }
    account.expiry = std::to_string(*seconds);
    account.expiry_label = format(_("Válida hasta {date}"), "date", date);
}

// Parses and checks the account answer.  Throws XtreamError.
Account read_account(simdjson::padded_string_view json)
{
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(json.data(), json.size(), false).get(root))
        throw XtreamError(invalid_answer_message());
    if (!root.is_object())
        throw XtreamError(_("El servidor no reconoce el acceso de proveedor IPTV."));
    simdjson::dom::object user_info;
    if (root["user_info"].get_object().get(user_info) || field_text(user_info, "auth") != "1")
        throw XtreamError(_("El usuario o la contraseña no son válidos."));

    Account account;
    account.status = std::string(trim_ascii(field_text(user_info, "status")));
    simdjson::dom::element formats;
    bool m3u8 = user_info.at_key("allowed_output_formats").get(formats) == simdjson::SUCCESS &&
                lists_m3u8(formats);
    account.live_format = m3u8 ? "m3u8" : "ts";
    _format_expiry(user_info, account);
    account.max_connections = field_text(user_info, "max_connections");
    return account;
}

void check_status(const std::string &status)
{
    std::string lower = lower_ascii(status);
    if (status.empty() || lower == "active" || lower == "activo")
        return;
    if (lower == "expired")
        throw XtreamError(_("La cuenta del proveedor está vencida."));
    if (lower == "disabled")
        throw XtreamError(_("La cuenta del proveedor está desactivada."));
    if (lower == "banned")
        throw XtreamError(_("La cuenta del proveedor está bloqueada."));
    throw XtreamError(format(_("La cuenta no está activa: {status}."), "status", status));
}

std::string connection_note(const std::string &max_connections)
{
    if (max_connections.empty())
        return {};
    long long count = parse_whole(max_connections).value_or(2);
    return " · " +
           format(_n("{count} conexión", "{count} conexiones", count), "count", max_connections);
}

// ---------------------------------------------------------------------------
// Search words

// Callers pass temporaries, so each word is looked up in the joined text it
// was copied to, through a hash table of offsets into it: linear in the
// words of an item, however many thousands of cast names it lists, and
// reused from item to item without allocating.
class SearchWords
{
  public:
    void add(std::string_view text)
    {
        text = trim_ascii(text);
        if (text.empty())
            return;
        if (2 * (_count + 1) > _slots.size())
            _grow();
        size_t hash = std::hash<std::string_view>()(text);
        size_t mask = _slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot &slot = _slots[i];
            if (slot.generation != _generation) {
                if (!_joined.empty())
                    _joined += ' ';
                slot = {_generation, hash, _joined.size(), text.size()};
                _joined += text;
                ++_count;
                return;
            }
            if (slot.hash == hash && _word(slot) == text)
                return;
        }
    }
    std::string take()
    {
        std::string joined = std::move(_joined);
        clear();
        return joined;
    }
    std::string_view view() const { return _joined; }
    void clear()
    {
        ++_generation; // every slot is free again
        _count = 0;
        _joined.clear();
    }

  private:
    struct Slot {
        uint64_t generation = 0;
        size_t hash = 0;
        size_t offset = 0, length = 0; // of the word in _joined
    };

    std::string_view _word(const Slot &slot) const
    {
        return std::string_view(_joined).substr(slot.offset, slot.length);
    }

    void _grow()
    {
        std::vector<Slot> old(std::max<size_t>(16, 2 * _slots.size()));
        old.swap(_slots);
        size_t mask = _slots.size() - 1;
        for (const Slot &slot : old) {
            if (slot.generation != _generation)
                continue;
            size_t i = slot.hash & mask;
            while (_slots[i].generation == _generation)
                i = (i + 1) & mask;
            _slots[i] = slot;
        }
    }

    std::vector<Slot> _slots; // a power of two in size, at most half full
    uint64_t _generation = 1;
    size_t _count = 0;
    std::string _joined;
};

void _search_metadata(simdjson::dom::object object, SearchWords &words)
{
    for (std::string_view field : SEARCH_METADATA_FIELDS) {
        simdjson::dom::element value;
        if (object.at_key(field).get(value))
            continue;
        if (simdjson::dom::array items; value.get_array().get(items) == simdjson::SUCCESS) {
            for (auto item : items)
                if (item.is_string() || item.is_number())
                    words.add(field_text(item));
        } else if (value.is_string() || value.is_number()) {
            words.add(field_text(value));
        }
    }
}

// ---------------------------------------------------------------------------
// Catalogue lists, read with On Demand straight from the answer's buffer

enum class ListKind { LIVE_CATEGORIES, LIVE, VOD_CATEGORIES, MOVIES, SERIES_CATEGORIES, SERIES };
constexpr std::array<std::string_view, 6> LIST_ACTIONS = {
    "get_live_categories", "get_live_streams",      "get_vod_categories",
    "get_vod_streams",     "get_series_categories", "get_series"};

struct CatalogContext {
    std::string server_key;
    std::string username;
    std::string live_format;
};

using CategoryMap = std::unordered_map<std::string, std::string>;

struct ListPart {
    CategoryMap categories;
    // Each channel's group holds its category id until the lists are joined.
    ChannelBlocks channels;
};

// Walks a value that is not used, so a malformed one still fails the answer
// as a strict parser would.
void consume(od::value value)
{
    switch (value.type().value()) {
    case od::json_type::object:
        for (auto field : value.get_object()) {
            field.escaped_key().value();
            consume(field.value());
        }
        return;
    case od::json_type::array:
        for (auto item : value.get_array())
            consume(item.value());
        return;
    case od::json_type::string:
        value.get_raw_json_string().value(); // stage 1 already checked its UTF-8
        return;
    case od::json_type::number:
        value.get_double().value();
        return;
    case od::json_type::boolean:
        value.get_bool().value();
        return;
    case od::json_type::null:
        if (!value.is_null().value())
            throw simdjson::simdjson_error(simdjson::N_ATOM_ERROR);
        return;
    default:
        throw simdjson::simdjson_error(simdjson::TAPE_ERROR);
    }
}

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
    for (const auto &[name, code] : by_length[key.size()])
        if (name == key)
            return code;
    return NO_SLOT;
}

// The fields of one item, reused from item to item so that reading a list
// allocates only for the channels it makes.
struct ItemFields {
    std::array<std::string, SLOT_COUNT> text;
    std::array<std::vector<std::string>, SEARCH_FIELD_COUNT> search;
    std::array<size_t, SEARCH_FIELD_COUNT> search_count{};
    std::string scratch;

    void reset()
    {
        for (auto &value : text)
            value.clear();
        search_count.fill(0);
    }

    void add_search(int field, od::value value)
    {
        auto &values = search[field];
        if (search_count[field] == values.size())
            values.emplace_back();
        field_text(value, values[search_count[field]++]);
    }

    void read_search(int field, od::value value)
    {
        search_count[field] = 0;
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
                    field_text(value, text[code]);
                } else {
                    text[code].clear();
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
        for (int field = 0; field < SEARCH_FIELD_COUNT; ++field)
            for (size_t i = 0; i < search_count[field]; ++i)
                words.add(search[field][i]);
        return words.view();
    }

    SearchWords words;

    const std::string &first_of(Slot first, Slot second) const
    {
        return text[first].empty() ? text[second] : text[first];
    }
};

// Channel texts are copied out of reused scratch space at their exact size:
// a catalogue holds hundreds of thousands of them, and neither spare
// capacity nor the holes freed temporaries leave behind should count.
std::string exact(std::string_view text)
{
    return std::string(text);
}

struct ChannelText {
    std::string scratch;

    std::string placeholder(std::string_view kind, std::string_view id, std::string_view extension)
    {
        scratch.assign("xtream://").append(kind).append("/");
        append_percent_encoded(scratch, id);
        if (!extension.empty())
            scratch.append(".").append(extension);
        return exact(scratch);
    }

    std::string tvg_id(const CatalogContext &context, std::string_view kind, std::string_view id)
    {
        scratch.assign("xtream:").append(context.server_key).append(":").append(context.username);
        scratch.append(":");
        if (!kind.empty())
            scratch.append(kind).append(":");
        scratch.append(id);
        return exact(scratch);
    }

    std::string extension(const std::string &text)
    {
        scratch = text.empty() ? std::string_view("mp4") : std::string_view(text);
        for (char &c : scratch)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return scratch;
    }
};

// Builds the channel of one item, or nothing when it lacks an id or a name.
std::optional<Channel> make_channel(ListKind kind, ItemFields &item, const CatalogContext &context,
                                    ChannelText &text)
{
    std::string_view id = trim_ascii(item.text[kind == ListKind::SERIES ? SERIES_ID : STREAM_ID]);
    std::string_view name = trim_ascii(item.text[NAME]);
    if (id.empty() || name.empty())
        return std::nullopt;
    Channel channel;
    channel.name = exact(name);
    channel.group = exact(item.text[CATEGORY_ID]);
    channel.search_terms = exact(item.search_words());
    switch (kind) {
    case ListKind::LIVE:
        channel.url = text.placeholder("live", id, context.live_format);
        channel.logo = exact(item.text[STREAM_ICON]);
        channel.tvg_id = text.tvg_id(context, {}, id);
        channel.number = exact(item.first_of(NUM, STREAM_ID));
        channel.content_type = "live";
        break;
    case ListKind::MOVIES:
        channel.url = text.placeholder("movie", id, text.extension(item.text[CONTAINER_EXTENSION]));
        channel.logo = exact(item.text[STREAM_ICON]);
        channel.tvg_id = text.tvg_id(context, "movie", id);
        channel.number = exact(item.text[NUM]);
        channel.content_type = "movie";
        channel.plot = exact(item.text[PLOT]);
        channel.rating = exact(item.text[RATING]);
        channel.release_date = exact(item.first_of(RELEASE_DATE_CAMEL, RELEASE_DATE));
        break;
    default:
        channel.url = text.placeholder("show", id, {});
        channel.logo = exact(item.text[COVER]);
        channel.tvg_id = text.tvg_id(context, "series", id);
        channel.content_type = "series";
        channel.plot = exact(item.text[PLOT]);
        channel.rating = exact(item.first_of(RATING, RATING_5BASED));
        channel.release_date = exact(item.first_of(RELEASE_DATE_CAMEL, RELEASE_DATE));
        break;
    }
    return channel;
}

std::string lower_extension(const std::string &text)
{
    return text.empty() ? std::string("mp4") : lower_ascii(text);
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

void read_streams(ListKind kind, od::array items, const CatalogContext &context,
                  ChannelBlocks &channels)
{
    ItemFields fields;
    ChannelText text;
    for (auto entry : items) {
        od::value item = entry.value();
        if (item.type().value() != od::json_type::object) {
            consume(item);
            continue;
        }
        fields.read(item.get_object());
        if (auto channel = make_channel(kind, fields, context, text))
            channels.push_back(std::move(*channel));
    }
}

// Reads one catalogue list.  An answer that is not valid JSON or not a list
// gives an empty part: one failed list never fails the account.
ListPart read_list(ListKind kind, simdjson::padded_string_view json, const CatalogContext &context)
{
    ListPart part;
    try {
        od::parser parser;
        od::document document = parser.iterate(json);
        if (document.type().value() != od::json_type::array)
            return part;
        od::array items = document.get_array();
        bool categories = kind == ListKind::LIVE_CATEGORIES || kind == ListKind::VOD_CATEGORIES ||
                          kind == ListKind::SERIES_CATEGORIES;
        if (categories) {
            read_categories(items, part.categories);
        } else {
            read_streams(kind, items, context, part.channels);
        }
        if (!document.at_end())
            return ListPart();
    } catch (const simdjson::simdjson_error &) {
        return ListPart();
    }
    return part;
}

// Joins the six parts in catalogue order and names each channel's category.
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
    std::vector<Channel> &channels = result.playlist.channels;
    channels.reserve(total);
    for (size_t list = 1; list < parts.size(); list += 2) {
        const CategoryMap &categories = parts[list - 1].categories;
        parts[list].channels.drain([&](Channel &channel) {
            auto found = categories.find(channel.group);
            channel.group = found != categories.end() ? found->second : std::string(NO_CATEGORY);
            channels.push_back(std::move(channel));
        });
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

// A large list leaves its parse buffers free in the worker's malloc arena;
// handing those pages back keeps them from adding to the peak of the lists
// still being read.
void release_free_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::string checked_username(std::string_view username)
{
    std::string user(trim_ascii(username));
    if (user.empty())
        throw XtreamError(_("Escribe el nombre de usuario."));
    return user;
}

// ---------------------------------------------------------------------------
// Episodes

struct EpisodeKey {
    int64_t season;
    int64_t episode;
    std::string folded_name;
};

std::string casefold(const std::string &text)
{
    GText folded(g_utf8_casefold(text.c_str(), static_cast<gssize>(text.size())));
    return folded.get();
}

void sort_episodes(std::vector<Channel> &episodes)
{
    constexpr int64_t UNKNOWN = 9999;
    std::vector<std::pair<EpisodeKey, size_t>> keys;
    keys.reserve(episodes.size());
    for (size_t i = 0; i < episodes.size(); ++i) {
        const Channel &episode = episodes[i];
        std::string_view season = episode.group;
        season.remove_prefix(std::min(season.size(), std::string_view("Temporada ").size()));
        keys.push_back({{parse_whole(season).value_or(UNKNOWN),
                         parse_whole(episode.number).value_or(UNKNOWN), casefold(episode.name)},
                        i});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
        return std::tie(a.first.season, a.first.episode, a.first.folded_name) <
               std::tie(b.first.season, b.first.episode, b.first.folded_name);
    });
    std::vector<Channel> sorted;
    sorted.reserve(episodes.size());
    for (const auto &key : keys)
        sorted.push_back(std::move(episodes[key.second]));
    episodes = std::move(sorted);
}

Channel make_episode(simdjson::dom::object item, std::string_view season, std::string_view id,
                     const std::string &key, const std::string &username)
{
    Channel episode;
    episode.number = field_text(item, "episode_num");
    std::string title(trim_ascii(field_text(item, "title")));
    episode.name = title.empty() ? std::string(trim_ascii("Episodio " + episode.number)) : title;
    std::string extension = field_text(item, "container_extension");
    episode.url = "xtream://series/" + percent_encode(id) + "." + lower_extension(extension);
    episode.group = "Temporada " + std::string(season);
    episode.tvg_id = "xtream:" + key + ":" + username + ":episode:" + std::string(id);
    episode.content_type = "episode";
    SearchWords words;
    _search_metadata(item, words);
    simdjson::dom::object info;
    if (item["info"].get_object().get(info) == simdjson::SUCCESS) {
        episode.plot = field_text(info, "plot");
        episode.rating = field_text(info, "rating");
        episode.release_date = field_text(info, "release_date");
        _search_metadata(info, words);
    }
    episode.search_terms = words.take();
    return episode;
}

} // namespace

// ---------------------------------------------------------------------------

std::string normalize_server(std::string_view server)
{
    std::string_view trimmed = trim_ascii(server);
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    if (trimmed.empty())
        throw XtreamError(_("Escribe la dirección del servidor."));
    std::string text(trimmed);
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    SplitUri uri = split_uri(text);
    std::string scheme = lower_ascii(uri.scheme);
    if (!uri.valid || (scheme != "http" && scheme != "https") || uri.host.empty())
        throw XtreamError(_("Usa una dirección válida, por ejemplo http://servidor:8080."));
    if (uri.has_userinfo || uri.has_query || uri.has_fragment)
        throw XtreamError(_("La dirección debe contener solo el servidor y el puerto."));
    return text;
}

std::string network_location(std::string_view normalized_server)
{
    size_t start = normalized_server.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = normalized_server.find('/', start);
    return std::string(normalized_server.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string server_key(std::string_view normalized_server)
{
    return lower_ascii(network_location(normalized_server));
}

XtreamResult XtreamClient::connect(std::string_view server, std::string_view username,
                                   const std::string &password) const
{
    std::string normalized = normalize_server(server);
    std::string user = checked_username(username);
    if (password.empty())
        throw XtreamError(_("Escribe la contraseña."));
    const std::string base = request_base(normalized, user, password);

    Account account = read_account(_read_json(base).json());
    CatalogContext context{server_key(normalized), user, account.live_format};

    std::array<ListPart, 6> parts;
    std::atomic<size_t> next{0};
    // Lists download side by side but are parsed one at a time: a parse
    // needs an index nearly the size of its answer, and two large ones at
    // once would add theirs to the peak for little gain on two cores.
    std::mutex parsing;
    auto work = [&] {
        for (size_t list; (list = next++) < parts.size();) {
            try {
                JsonBuffer body = _read_json(base + "&action=" + std::string(LIST_ACTIONS[list]));
                std::lock_guard guard(parsing);
                parts[list] = read_list(static_cast<ListKind>(list), body.json(), context);
            } catch (...) {
                // A failed list only leaves its part of the catalogue empty.
            }
            release_free_memory();
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < POOL_SIZE; ++i)
        pool.emplace_back(work);
    for (auto &thread : pool)
        thread.join();
    return assemble(normalized, context, account, parts);
}

XtreamResult XtreamClient::create_playlist(std::string_view server, std::string_view username,
                                           const Answers &answers)
{
    std::string normalized(server);
    Account account = read_account(JsonBuffer::copy_of(answers.account).json());
    CatalogContext context{server_key(normalized), std::string(trim_ascii(username)),
                           account.live_format};
    const std::optional<std::string> *lists[] = {&answers.live_categories,   &answers.live_streams,
                                                 &answers.vod_categories,    &answers.vod_streams,
                                                 &answers.series_categories, &answers.series};
    std::array<ListPart, 6> parts;
    for (size_t list = 0; list < parts.size(); ++list)
        if (*lists[list])
            parts[list] = read_list(static_cast<ListKind>(list),
                                    JsonBuffer::copy_of(**lists[list]).json(), context);
    return assemble(normalized, context, account, parts);
}

std::vector<Channel> XtreamClient::get_series_episodes(std::string_view server,
                                                       std::string_view username,
                                                       const std::string &password,
                                                       std::string_view series_id) const
{
    std::string normalized = normalize_server(server);
    std::string user(trim_ascii(username));
    JsonBuffer answer = _read_json(request_base(normalized, user, password) +
                                   "&action=get_series_info&series_id=" + form_encode(series_id));
    return read_series_episodes(normalized, user, answer.view());
}

std::vector<Channel> read_series_episodes(std::string_view server, std::string_view username,
                                          std::string_view answer)
{
    JsonBuffer body = JsonBuffer::copy_of(answer);
    simdjson::padded_string_view json = body.json();
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(json.data(), json.size(), false).get(root))
        throw XtreamError(invalid_answer_message());
    if (!root.is_object())
        throw XtreamError(_("El proveedor no devolvió los episodios de la serie."));
    simdjson::dom::object seasons;
    if (root["episodes"].get_object().get(seasons))
        throw XtreamError(_("Esta serie no contiene episodios disponibles."));

    const std::string key = server_key(server);
    const std::string user(trim_ascii(username));
    std::vector<Channel> episodes;
    for (auto [season, value] : seasons) {
        simdjson::dom::array items;
        if (value.get_array().get(items))
            continue;
        for (auto element : items) {
            simdjson::dom::object item;
            if (element.get_object().get(item))
                continue;
            std::string id(trim_ascii(field_text(item, "id")));
            if (!id.empty())
                episodes.push_back(make_episode(item, season, id, key, user));
        }
    }
    if (episodes.empty())
        throw XtreamError(_("Esta serie no contiene episodios disponibles."));
    sort_episodes(episodes);
    return episodes;
}

} // namespace orvalis
