#include "catalog/search_rules.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <glib.h>
#if defined(__x86_64__)
#include <immintrin.h>
#define ORVALIS_X86 1
#endif

#include "base/gobject_ptr.h"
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

template <typename Test>
bool any_token(std::string_view folded, Test test)
{
    bool found = false;
    for_each_piece(folded, is_token_char, [&](std::string_view token) {
        found = test(token);
        return !found;
    });
    return found;
}

size_t find_term_tail(std::string_view text, std::string_view term, size_t i)
{
    const size_t k = term.size();
    for (; i + k <= text.size(); ++i) {
        if (text[i] == term.front() && std::memcmp(text.data() + i, term.data(), k) == 0)
            return i;
    }
    return std::string_view::npos;
}

#if defined(ORVALIS_X86)
// Candidates are the positions whose first, middle and last bytes match the
// term, sixteen or thirty-two positions at a time: in words of a few
// letters, first and last alone match too often.
size_t find_term_sse2(std::string_view text, std::string_view term, size_t i)
{
    const size_t k = term.size();
    const size_t middle = k / 2;
    const __m128i first = _mm_set1_epi8(term.front());
    const __m128i centre = _mm_set1_epi8(term[middle]);
    const __m128i last = _mm_set1_epi8(term.back());
    for (; i + k - 1 + 16 <= text.size(); i += 16) {
        const char *at = text.data() + i;
        __m128i match = _mm_and_si128(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), first),
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at + k - 1)), last));
        match = _mm_and_si128(
            match, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at + middle)),
                                  centre));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(match));
        while (mask) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (std::memcmp(at + bit + 1, term.data() + 1, k - 1) == 0)
                return i + bit;
            mask &= mask - 1;
        }
    }
    return find_term_tail(text, term, i);
}

__attribute__((target("avx2"))) size_t find_term_avx2(std::string_view text, std::string_view term,
                                                      size_t i)
{
    const size_t k = term.size();
    const size_t middle = k / 2;
    const __m256i first = _mm256_set1_epi8(term.front());
    const __m256i centre = _mm256_set1_epi8(term[middle]);
    const __m256i last = _mm256_set1_epi8(term.back());
    for (; i + k - 1 + 32 <= text.size(); i += 32) {
        const char *at = text.data() + i;
        __m256i match = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), first),
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + k - 1)),
                              last));
        match = _mm256_and_si256(
            match, _mm256_cmpeq_epi8(
                       _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + middle)), centre));
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(match));
        while (mask) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (std::memcmp(at + bit + 1, term.data() + 1, k - 1) == 0)
                return i + bit;
            mask &= mask - 1;
        }
    }
    return find_term_sse2(text, term, i);
}

const bool HAS_AVX2 = __builtin_cpu_supports("avx2");
#endif

} // namespace

uint64_t identifier_of(std::string_view tvg_id, std::string_view name, std::string_view url)
{
    // One checksum per thread: a catalogue computes hundreds of thousands.
    thread_local std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(
        g_checksum_new(G_CHECKSUM_SHA1), &g_checksum_free);
    g_checksum_reset(checksum.get());
    auto feed = [&](std::string_view bytes) {
        g_checksum_update(checksum.get(), reinterpret_cast<const guchar *>(bytes.data()),
                          static_cast<gssize>(bytes.size()));
    };
    std::string_view tvg = strip_text(tvg_id);
    if (tvg.empty()) {
        feed(name);
        feed(std::string_view("\0", 1));
        feed(url);
    } else {
        feed(tvg);
    }
    guint8 digest[20];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum.get(), digest, &length);
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i)
        id = id << 8 | digest[i];
    return id;
}

std::string identifier_text(uint64_t id)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, id >>= 4)
        text[static_cast<size_t>(i)] = HEX[id & 0xF];
    return text;
}

std::optional<uint64_t> identifier_number(std::string_view text)
{
    if (text.size() != 16)
        return std::nullopt;
    uint64_t id = 0;
    for (char c : text) {
        int digit = g_ascii_xdigit_value(c);
        if (digit < 0 || (c >= 'A' && c <= 'F'))
            return std::nullopt;
        id = id << 4 | static_cast<uint64_t>(digit);
    }
    return id;
}

bool is_adult_group(std::string_view group)
{
    if (group.find(NO_UNDER_EIGHTEEN) != std::string_view::npos ||
        count_of(group, CROSS_MARK) >= 2 || count_of(group, HEAVY_MULTIPLICATION) >= 2)
        return true;
    std::string folded;
    append_folded(folded, group);
    return any_token(folded, [](auto t) {
        return contains(ADULT_GROUP_TOKENS, t) || starts_with_any(STRONG_ADULT_PREFIXES, t);
    });
}

bool is_adult_folded_name(std::string_view folded_name)
{
    return any_token(folded_name, [](auto t) {
        return contains(ADULT_NAME_TOKENS, t) || starts_with_any(STRONG_ADULT_PREFIXES, t);
    });
}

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

void append_search_words(std::string &out, std::string_view folded)
{
    for_each_piece(folded, is_search_char, [&](std::string_view word) {
        if (!out.empty())
            out.push_back(' ');
        out.append(word);
        return true;
    });
}

void append_words_of(std::string &out, std::string_view text)
{
    thread_local std::string folded;
    bool in_word = false;
    auto put = [&](char c) {
        if (!is_search_char(c)) {
            in_word = false;
            return;
        }
        if (!in_word && !out.empty())
            out.push_back(' ');
        in_word = true;
        out.push_back(c);
    };
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            put(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
            ++i;
            continue;
        }
        // Folding works character by character, so a run of non-ASCII
        // bytes may be folded on its own.
        size_t j = i + 1;
        while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80)
            ++j;
        folded.clear();
        append_folded(folded, text.substr(i, j - i));
        for (char f : folded)
            put(f);
        i = j;
    }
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

size_t find_term(std::string_view text, std::string_view term, size_t from)
{
    if (term.empty())
        return from <= text.size() ? from : std::string_view::npos;
    if (from > text.size() || term.size() > text.size() - from)
        return std::string_view::npos;
#if defined(ORVALIS_X86)
    return HAS_AVX2 ? find_term_avx2(text, term, from) : find_term_sse2(text, term, from);
#else
    return find_term_tail(text, term, from);
#endif
}

bool contains_term(std::string_view text, std::string_view term)
{
    return find_term(text, term, 0) != std::string_view::npos;
}

} // namespace orvalis
