#include "catalog/search_rules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <glib.h>
#include <nettle/sha1.h>
#if defined(__x86_64__)
#include <immintrin.h>
#define ORVALIS_X86 1
#endif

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
// What the search words keep of every name token and prefix above ("18+"
// loses its sign).
constexpr std::string_view ADULT_WORD_SIGNS[] = {"18", "erotic", "porn", "xxx"};
static_assert([] {
    auto signed_by_words = [](std::string_view token) {
        for (std::string_view sign : ADULT_WORD_SIGNS)
            if (token.starts_with(sign))
                return true;
        return false;
    };
    for (std::string_view token : ADULT_NAME_TOKENS)
        if (!signed_by_words(token))
            return false;
    for (std::string_view prefix : STRONG_ADULT_PREFIXES)
        if (!signed_by_words(prefix))
            return false;
    return true;
}());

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
    // Nettle's SHA-1: a catalogue computes hundreds of thousands of
    // identifiers of a few dozen bytes, and for those libcrypto's digest
    // interface takes twice as long, GLib's longer still.
    sha1_ctx context;
    sha1_init(&context);
    auto feed = [&](std::string_view bytes) {
        sha1_update(&context, bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()));
    };
    std::string_view tvg = strip_text(tvg_id);
    if (tvg.empty()) {
        feed(name);
        feed(std::string_view("\0", 1));
        feed(url);
    } else {
        feed(tvg);
    }
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&context, sizeof digest, digest);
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

bool is_adult_name(std::string_view name, std::string_view name_words)
{
    // Every adult token starts with "18+" or with letters that stay whole
    // in the words: a name whose words hold none of them is not adult.
    if (std::none_of(
            std::begin(ADULT_WORD_SIGNS), std::end(ADULT_WORD_SIGNS),
            [&](std::string_view sign) { return name_words.find(sign) != name_words.npos; }))
        return false;
    thread_local std::string folded;
    folded.clear();
    append_folded(folded, name);
    return is_adult_folded_name(folded);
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

namespace {

// What each ASCII byte is in the search text: its lower-case letter or
// digit, or 0 for a separator.
constexpr std::array<char, 128> ASCII_SEARCH_CHAR = [] {
    std::array<char, 128> table{};
    for (char c = '0'; c <= '9'; ++c)
        table[static_cast<size_t>(c)] = c;
    for (char c = 'a'; c <= 'z'; ++c) {
        table[static_cast<size_t>(c)] = c;
        table[static_cast<size_t>(c - 'a' + 'A')] = c;
    }
    return table;
}();

// Where the search words of a text are being written, and what the words
// before left: whether the last byte was inside a word, and whether any word
// was written at all (a space goes only between words).
struct WordsOut {
    char *at;
    bool in_word;
    bool any;

    void put(char c)
    {
        bool word = c != 0;
        *at = ' ';
        at += word && !in_word && any;
        *at = c;
        at += word;
        in_word = word;
        any |= word;
    }
};

#if defined(ORVALIS_X86)
// For each set of 8 bits, the shuffle that packs the bytes they keep to the
// front, and how many they keep.
struct PackTable {
    uint8_t shuffle[256][8];
    uint8_t count[256];
};
constexpr PackTable PACK = [] {
    PackTable table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        uint8_t kept = 0;
        for (uint8_t bit = 0; bit < 8; ++bit)
            if (mask >> bit & 1)
                table.shuffle[mask][kept++] = bit;
        for (uint8_t rest = kept; rest < 8; ++rest)
            table.shuffle[mask][rest] = 0x80;
        table.count[mask] = kept;
    }
    return table;
}();

// The words of the ASCII text at `in`, sixteen bytes at a time, up to the
// first block holding a byte outside ASCII; how many bytes were read.  Each
// block keeps its letters and digits (lower-cased) and the last separator of
// each run that a word follows, as a space; `out` needs 8 bytes of room
// beyond what it is given.
__attribute__((target("ssse3"))) size_t put_ascii_blocks(const char *in, size_t size, WordsOut &out)
{
    size_t done = 0;
    for (; done + 16 <= size; done += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + done));
        if (_mm_movemask_epi8(bytes))
            break;
        __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('A' - 1)),
                                      _mm_cmplt_epi8(bytes, _mm_set1_epi8('Z' + 1)));
        __m128i lower = _mm_add_epi8(bytes, _mm_and_si128(upper, _mm_set1_epi8(32)));
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
        __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(lower, _mm_set1_epi8('9' + 1)));
        __m128i word = _mm_or_si128(letter, digit);
        auto words = static_cast<unsigned>(_mm_movemask_epi8(word));
        unsigned kept = words | (~words & (words >> 1) & 0xFFFF);
        if (!out.any)
            kept &= words ? ~((words & -words) - 1) : 0;
        // A run of separators that ended the block before asks for its space
        // before this block's first word.
        if ((words & 1) && !out.in_word && out.any)
            *out.at++ = ' ';
        __m128i text =
            _mm_or_si128(_mm_and_si128(word, lower), _mm_andnot_si128(word, _mm_set1_epi8(' ')));
        for (unsigned half = 0; half < 2; ++half) {
            unsigned mask = kept >> (8 * half) & 0xFF;
            __m128i shuffle =
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(PACK.shuffle[mask]));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out.at), _mm_shuffle_epi8(text, shuffle));
            out.at += PACK.count[mask];
            text = _mm_srli_si128(text, 8);
        }
        out.in_word = words >> 15 & 1;
        out.any |= words != 0;
    }
    return done;
}

const bool HAS_SSSE3 = __builtin_cpu_supports("ssse3");
#endif

} // namespace

void append_words_of(std::string &out, std::string_view text)
{
    if (text.empty())
        return;
    thread_local std::string folded;
    size_t base = out.size();
    // The words of n ASCII bytes take at most n + 1 bytes with their spaces;
    // folding may lengthen the rest, which is then written as it comes.
    out.resize(base + text.size() + 1 + 8);
    WordsOut words{out.data() + base, false, base > 0};
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
#if defined(ORVALIS_X86)
        if (HAS_SSSE3)
            j += put_ascii_blocks(text.data() + i, text.size() - i, words);
#endif
        while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80)
            words.put(ASCII_SEARCH_CHAR[static_cast<unsigned char>(text[j++])]);
        if (j == text.size())
            break;
        // Folding works character by character, so a run of non-ASCII bytes
        // may be folded on its own; what it gives may be longer.
        i = j;
        while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80)
            ++j;
        folded.clear();
        append_folded(folded, text.substr(i, j - i));
        size_t written = static_cast<size_t>(words.at - out.data());
        out.resize(written + folded.size() * 2 + (text.size() - j) + 1 + 8);
        words.at = out.data() + written;
        for (char f : folded)
            words.put(is_search_char(f) ? f : 0);
        i = j;
    }
    out.resize(static_cast<size_t>(words.at - out.data()));
}

std::string_view first_code_points(std::string_view text, size_t count)
{
    // No character takes less than a byte.
    if (text.size() <= count)
        return text;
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
