#include "catalog/channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <glib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/gobject_ptr.h"
#include "base/json_writer.h"
#include "base/unicode_text.h"

namespace orvalis {

namespace {

constexpr std::string_view ADULT_GROUP_TOKENS[] = {
    "xxx",     "porn",    "adult",   "porno",    "adulto",   "adults",      "erotic", "adultos",
    "erotica", "erotico", "pornhub", "eroticas", "eroticos", "pornografia", "18+",
};
constexpr std::string_view ADULT_NAME_TOKENS[] = {
    "xxx",     "porn",     "porno",    "erotic",      "erotica", "erotico",
    "pornhub", "eroticas", "eroticos", "pornografia", "18+",
};
constexpr std::string_view STRONG_ADULT_PREFIXES[] = {"18+", "erotic", "porno", "porn", "xxx"};

constexpr std::string_view NO_UNDER_EIGHTEEN = "\U0001F51E";
constexpr std::string_view CROSS_MARK = "\u274C";
constexpr std::string_view HEAVY_MULTIPLICATION = "\u2716";

constexpr size_t MAX_PLOT_SEARCHED = 320;

std::string_view content_search_terms(std::string_view content_type)
{
    if (content_type == "live")
        return "en vivo canal television tv directo live";
    if (content_type == "movie")
        return "pelicula peliculas cine film movie movies";
    if (content_type == "series")
        return "serie series programa temporada show";
    if (content_type == "episode")
        return "episodio episodios capitulo temporada serie";
    return {};
}

bool is_search_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_token_char(char c)
{
    return is_search_char(c) || c == '+';
}

// Splits folded text into the pieces made of `keep` characters.
template <typename Keep, typename Each>
void for_each_piece(std::string_view folded, Keep keep, Each each)
{
    size_t i = 0;
    while (i < folded.size()) {
        while (i < folded.size() && !keep(folded[i]))
            ++i;
        size_t start = i;
        while (i < folded.size() && keep(folded[i]))
            ++i;
        if (i > start && !each(folded.substr(start, i - start)))
            return;
    }
}

template <size_t N>
bool contains(const std::string_view (&list)[N], std::string_view token)
{
    return std::find(std::begin(list), std::end(list), token) != std::end(list);
}

template <size_t N>
bool starts_with_any(const std::string_view (&list)[N], std::string_view token)
{
    return std::any_of(std::begin(list), std::end(list),
                       [&](std::string_view prefix) { return token.starts_with(prefix); });
}

size_t count_of(std::string_view text, std::string_view sign)
{
    size_t count = 0;
    for (size_t at = text.find(sign); at != std::string_view::npos;
         at = text.find(sign, at + sign.size()))
        ++count;
    return count;
}

// Runs `test` on every content token of `text` until one passes.
template <typename Test>
bool any_content_token(std::string_view text, Test test)
{
    std::string folded;
    append_folded(folded, text);
    bool found = false;
    for_each_piece(folded, is_token_char, [&](std::string_view token) {
        found = test(token);
        return !found;
    });
    return found;
}

bool compute_adult(const Channel &channel)
{
    std::string_view group = channel.group;
    if (group.find(NO_UNDER_EIGHTEEN) != std::string_view::npos ||
        count_of(group, CROSS_MARK) >= 2 || count_of(group, HEAVY_MULTIPLICATION) >= 2)
        return true;
    if (any_content_token(group, [](auto t) { return contains(ADULT_GROUP_TOKENS, t); }))
        return true;
    if (any_content_token(channel.name, [](auto t) { return contains(ADULT_NAME_TOKENS, t); }))
        return true;
    auto strong = [](auto t) { return starts_with_any(STRONG_ADULT_PREFIXES, t); };
    return any_content_token(group, strong) || any_content_token(channel.name, strong);
}

// Keeps the runs of [a-z0-9] of folded text, joined by single spaces.
void append_search_words(std::string &out, std::string_view folded)
{
    for_each_piece(folded, is_search_char, [&](std::string_view word) {
        if (!out.empty())
            out.push_back(' ');
        out.append(word);
        return true;
    });
}

std::string_view first_code_points(std::string_view text, size_t count)
{
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count)
            return text.substr(0, i);
    }
    return text;
}

// Field readers for stored records: a value of the wrong type keeps the
// field's default, since the program itself only writes the right types.
void read_text(simdjson::dom::object record, std::string_view key, std::string &field)
{
    std::string_view value;
    if (record[key].get_string().get(value) == simdjson::SUCCESS)
        field.assign(value);
}

// Search texts are short (about a hundred bytes) and searched once per
// term, so a search with no set-up cost wins: sixteen positions at a time,
// keeping those whose first and last bytes match the term.
bool contains_term(std::string_view text, std::string_view term)
{
    const size_t k = term.size();
    if (k == 0)
        return true;
    if (k > text.size())
        return false;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(term.front());
    const __m128i last = _mm_set1_epi8(term.back());
    for (; i + k - 1 + 16 <= text.size(); i += 16) {
        __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + i));
        __m128i at_last =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + i + k - 1));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_last, last))));
        while (mask) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (std::memcmp(text.data() + i + bit + 1, term.data() + 1, k - 1) == 0)
                return true;
            mask &= mask - 1;
        }
    }
#endif
    for (; i + k <= text.size(); ++i) {
        if (text[i] == term.front() && std::memcmp(text.data() + i, term.data(), k) == 0)
            return true;
    }
    return false;
}

} // namespace

const std::string &Channel::id() const
{
    if (_id.empty()) {
        std::string_view tvg = strip_text(tvg_id);
        std::string key;
        if (tvg.empty()) {
            key.reserve(name.size() + url.size() + 1);
            key.append(name).push_back('\0');
            key.append(url);
        } else {
            key.assign(tvg);
        }
        std::unique_ptr<char, GFreeDeleter> digest(g_compute_checksum_for_data(
            G_CHECKSUM_SHA1, reinterpret_cast<const guchar *>(key.data()), key.size()));
        _id.assign(digest.get(), 16);
    }
    return _id;
}

bool Channel::is_adult() const
{
    if (_adult < 0)
        _adult = compute_adult(*this) ? 1 : 0;
    return _adult == 1;
}

const std::string &Channel::search_text() const
{
    if (_search_text.empty()) {
        // One buffer per thread: building the text for a whole catalogue
        // should not allocate twice per entry.
        thread_local std::string folded;
        folded.clear();
        for (std::string_view field :
             {std::string_view(name), std::string_view(group), std::string_view(number),
              std::string_view(release_date), std::string_view(rating),
              std::string_view(search_terms), first_code_points(plot, MAX_PLOT_SEARCHED),
              content_search_terms(content_type)}) {
            append_folded(folded, field);
            folded.push_back(' ');
        }
        std::string text;
        text.reserve(folded.size());
        append_search_words(text, folded);
        _search_text = std::move(text);
    }
    return _search_text;
}

bool Channel::matches_search(const std::vector<std::string> &terms) const
{
    std::string_view text = search_text();
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::string &term) { return contains_term(text, term); });
}

void Channel::to_dict(JsonWriter &out, bool with_state) const
{
    out.begin_object();
    out.key("name").string(name);
    out.key("url").string(url);
    out.key("group").string(group);
    out.key("logo").string(logo);
    out.key("tvg_id").string(tvg_id);
    out.key("number").string(number);
    if (with_state) {
        out.key("favorite").boolean(favorite);
        out.key("last_played").number(last_played);
    }
    out.key("content_type").string(content_type);
    out.key("plot").string(plot);
    out.key("rating").string(rating);
    out.key("release_date").string(release_date);
    out.key("search_terms").string(search_terms);
    out.key("adult").boolean(is_adult());
    out.end_object();
}

Channel Channel::from_dict(simdjson::dom::element record)
{
    simdjson::dom::object object;
    if (record.get_object().get(object) != simdjson::SUCCESS)
        throw std::invalid_argument("channel record is not an object");
    Channel channel;
    std::string_view value;
    if (object["name"].get_string().get(value) != simdjson::SUCCESS)
        throw std::invalid_argument("channel record without a name");
    channel.name.assign(value);
    if (object["url"].get_string().get(value) != simdjson::SUCCESS)
        throw std::invalid_argument("channel record without an address");
    channel.url.assign(value);
    read_text(object, "group", channel.group);
    read_text(object, "logo", channel.logo);
    read_text(object, "tvg_id", channel.tvg_id);
    read_text(object, "number", channel.number);
    read_text(object, "content_type", channel.content_type);
    read_text(object, "plot", channel.plot);
    read_text(object, "rating", channel.rating);
    read_text(object, "release_date", channel.release_date);
    read_text(object, "search_terms", channel.search_terms);
    bool flag;
    if (object["favorite"].get_bool().get(flag) == simdjson::SUCCESS)
        channel.favorite = flag;
    double played;
    if (object["last_played"].get_double().get(played) == simdjson::SUCCESS &&
        std::isfinite(played))
        channel.last_played = played;
    if (object["adult"].get_bool().get(flag) == simdjson::SUCCESS)
        channel.set_adult(flag);
    return channel;
}

std::vector<std::string> search_tokens(std::string_view text)
{
    std::vector<std::string> terms;
    std::string folded;
    append_folded(folded, text);
    for_each_piece(folded, is_search_char, [&](std::string_view word) {
        terms.emplace_back(word);
        return true;
    });
    return terms;
}

std::string normalize_search(std::string_view text)
{
    std::string folded;
    append_folded(folded, text);
    std::string out;
    append_search_words(out, folded);
    return out;
}

} // namespace orvalis
