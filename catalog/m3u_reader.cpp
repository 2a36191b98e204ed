#include "catalog/m3u_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <glib.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/gobject_ptr.h"
#include "base/http_client.h"
#include "base/language.h"
#include "base/network_failure.h"
#include "base/page_buffer.h"
#include "base/unicode_text.h"
#include "catalog/playlist_guide_addresses.h"

namespace orvalis {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view DEFAULT_NAME = "Canal sin nombre";
constexpr std::string_view REMOTE_PLAYLIST_NAME = "Lista remota";

[[noreturn]] void fail(std::string_view spanish)
{
    throw PlaylistError(_(spanish));
}

[[noreturn]] void fail(std::string_view spanish, std::string_view detail)
{
    throw PlaylistError(format(_(spanish), "detail", detail));
}

constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

constexpr bool ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(prefix[i]))
            return false;
    }
    return true;
}

bool equals_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && starts_with_nocase(a, b);
}

// Line boundaries other than LF and CR start with one of these bytes: VT, FF,
// U+001C..U+001E, and the lead bytes of U+0085 (C2) and U+2028/2029 (E2).
struct BreakTable {
    std::array<bool, 256> maybe{};
    constexpr BreakTable()
    {
        for (unsigned char c : {'\n', '\r', '\v', '\f', '\x1c', '\x1d', '\x1e', '\xc2', '\xe2'})
            maybe[c] = true;
    }
};
constexpr BreakTable BREAKS;

// How many bytes from `i` on cannot start a line boundary; it may stop short
// of the first that can.
size_t breakless_run(std::string_view text, size_t i)
{
    size_t start = i;
#if defined(__x86_64__)
    // Boundaries start with a control character or with the lead byte 0xC2
    // or 0xE2: letters of other scripts and accents are passed over too.
    const __m128i control = _mm_set1_epi8(0x1F);
    const __m128i lead_c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i lead_e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    for (; i + 16 <= text.size(); i += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + i));
        __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes);
        __m128i lead = _mm_or_si128(_mm_cmpeq_epi8(bytes, lead_c2), _mm_cmpeq_epi8(bytes, lead_e2));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, lead)));
        if (mask)
            return i + static_cast<size_t>(__builtin_ctz(mask)) - start;
    }
#else
    // Eight printable ASCII bytes at a time.
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    constexpr uint64_t HIGHS = 0x8080808080808080ULL;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        // A byte below 0x20 borrows when 0x20 is taken from it.
        if (((word - ONES * 0x20) | word) & HIGHS)
            break;
    }
#endif
    return i - start;
}

// Length of the line boundary at `i`, or 0.
size_t break_length(std::string_view text, size_t i)
{
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2)
        return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    if (c == 0xE2) {
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            auto d = static_cast<unsigned char>(text[i + 2]);
            return d == 0xA8 || d == 0xA9 ? 3 : 0;
        }
        return 0;
    }
    return 1;
}

// Calls `each` with every non-empty, stripped line.  CR LF counts as two
// boundaries with an empty line between, which is dropped anyway.
template <typename Each>
void for_each_line(std::string_view text, Each each)
{
    size_t start = 0;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        i += breakless_run(text, i);
        if (i >= n)
            break;
        if (!BREAKS.maybe[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        size_t length = break_length(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        std::string_view line = strip_text(text.substr(start, i - start));
        if (!line.empty())
            each(line);
        i += length;
        start = i;
    }
    std::string_view line = strip_text(text.substr(start));
    if (!line.empty())
        each(line);
}

// Decodes one character of `text` at `i`; `length` gets its byte count.
char32_t char_at(std::string_view text, size_t i, size_t &length)
{
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        length = 1;
        return c;
    }
    gunichar u = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
        length = 1;
        return 0xFFFD;
    }
    length = static_cast<size_t>(g_utf8_skip[c]);
    return u;
}

struct KeyTable {
    std::array<bool, 128> ascii{};
    constexpr KeyTable()
    {
        for (int c = 0; c < 128; ++c)
            ascii[c] = ascii_alpha(static_cast<char>(c)) || ascii_digit(static_cast<char>(c)) ||
                       c == '_' || c == '-';
    }
};
constexpr KeyTable KEY_CHARS;

// Letters and digits of any script, underscore and hyphen.
bool key_char_at(std::string_view text, size_t i, size_t &length)
{
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        length = 1;
        return KEY_CHARS.ascii[c];
    }
    return g_unichar_isalnum(char_at(text, i, length));
}

// Unquoted values end at white space or a comma.
bool value_char_at(std::string_view text, size_t i, size_t &length)
{
    char32_t c = char_at(text, i, length);
    return c != ',' && !is_text_space(c);
}

enum Attribute {
    kGroupTitle,
    kTvgLogo,
    kTvgId,
    kTvgChno,
    kChannelNumber,
    kTvgName,
    kTvgCountry,
    kTvgLanguage,
    kAttributeCount,
    kOtherAttribute = kAttributeCount,
};

constexpr std::string_view ATTRIBUTE_KEYS[] = {"group-title", "tvg-logo",       "tvg-id",
                                               "tvg-chno",    "channel-number", "tvg-name",
                                               "tvg-country", "tvg-language"};
static_assert([] {
    for (std::string_view name : ATTRIBUTE_KEYS)
        for (char c : name)
            if (!(c >= 'a' && c <= 'z') && c != '-')
                return false;
    return true;
}());

// Whether a key is `name` in any case.  The names hold lower-case letters
// and hyphens, which all have the 0x20 bit set; of the characters a key may
// hold, only the upper-case letters lack it, and setting it lower-cases them.
bool key_is(std::string_view key, std::string_view name)
{
    if (key.size() != name.size())
        return false;
    for (size_t i = 0; i < key.size(); ++i)
        if ((key[i] | 0x20) != name[i])
            return false;
    return true;
}

// Only the attributes the channel uses are kept.
Attribute attribute_of(std::string_view key)
{
    for (size_t i = 0; i < kAttributeCount; ++i) {
        if (key_is(key, ATTRIBUTE_KEYS[i]))
            return static_cast<Attribute>(i);
    }
    return kOtherAttribute;
}

struct EntryHeader {
    std::array<std::string_view, kAttributeCount> attributes{};
    std::string_view name;
};

// Finds every key=value or key="value" from left to right, the title
// included, as a left-to-right pattern search would.
// A key is the run of key characters that ends at an equals sign: runs
// not followed by one match nothing, and no match starts inside a run (any
// suffix of it ends at the same place).  So the scan jumps from sign to sign
// and walks back over the key.
void scan_attributes(std::string_view body, EntryHeader &header)
{
    size_t i = 0;
    const size_t n = body.size();
    size_t length = 1;
    while (i < n) {
        size_t equals = body.find('=', i);
        if (equals == std::string_view::npos)
            return;
        size_t key_start = equals;
        while (key_start > i && static_cast<unsigned char>(body[key_start - 1]) < 0x80 &&
               KEY_CHARS.ascii[static_cast<unsigned char>(body[key_start - 1])])
            --key_start;
        if (key_start > i && static_cast<unsigned char>(body[key_start - 1]) >= 0x80) {
            // Where characters of other scripts begin is known only from
            // the left.
            key_start = i;
            for (size_t at = i; at < equals; at += length)
                if (!key_char_at(body, at, length))
                    key_start = at + length;
        }
        i = equals;
        if (key_start == equals) {
            ++i;
            continue;
        }
        std::string_view key = body.substr(key_start, i - key_start);
        size_t value_start = i + 1;
        std::string_view value;
        size_t next = value_start;
        bool found = false;
        if (value_start < n && body[value_start] == '"') {
            size_t close = body.find('"', value_start + 1);
            if (close != std::string_view::npos) {
                value = body.substr(value_start + 1, close - value_start - 1);
                next = close + 1;
                found = true;
            }
        }
        if (!found) {
            while (next < n && value_char_at(body, next, length))
                next += length;
            found = next > value_start;
            value = body.substr(value_start, next - value_start);
        }
        if (!found) {
            i = value_start;
            continue;
        }
        Attribute which = attribute_of(key);
        if (which != kOtherAttribute)
            header.attributes[which] = value;
        i = next;
    }
}

EntryHeader parse_header(std::string_view line)
{
    EntryHeader header;
    size_t colon = line.find(':');
    std::string_view body =
        colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    scan_attributes(body, header);
    const void *comma = body.empty() ? nullptr : memrchr(body.data(), ',', body.size());
    if (comma) {
        size_t after = static_cast<size_t>(static_cast<const char *>(comma) - body.data()) + 1;
        header.name = strip_text(body.substr(after));
    }
    return header;
}

bool supported_address(std::string_view line)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(line[0]))
        return false;
    std::string_view scheme = line.substr(0, colon);
    for (char c : scheme) {
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return std::any_of(std::begin(SUPPORTED_SCHEMES), std::end(SUPPORTED_SCHEMES),
                       [&](std::string_view s) { return equals_nocase(scheme, s); });
}

// The entry's search terms are joined in `terms`, which outlives the add.
EntryFields fields_of(const EntryHeader &header, std::string_view extra_group,
                      std::string_view address, std::string &terms)
{
    const auto &a = header.attributes;
    EntryFields fields;
    fields.name = !header.name.empty()   ? header.name
                  : !a[kTvgName].empty() ? a[kTvgName]
                                         : DEFAULT_NAME;
    fields.url = address;
    if (!a[kGroupTitle].empty())
        fields.group = a[kGroupTitle];
    else if (!extra_group.empty())
        fields.group = extra_group;
    fields.logo = a[kTvgLogo];
    fields.tvg_id = a[kTvgId];
    fields.number = !a[kTvgChno].empty() ? a[kTvgChno] : a[kChannelNumber];
    terms.clear();
    for (std::string_view term : {a[kTvgName], a[kTvgCountry], a[kTvgLanguage]}) {
        if (term.empty())
            continue;
        if (!terms.empty())
            terms.push_back(' ');
        terms.append(term);
    }
    fields.search_terms = terms;
    return fields;
}

std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char b : bytes) {
        auto c = static_cast<unsigned char>(b);
        if (c < 0x80) {
            out.push_back(b);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The host of an address, lower case and without port; empty when there is
// none.
std::string host_of(std::string_view url)
{
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//")
        return {};
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                   : close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::unique_ptr<char, GFreeDeleter> lower(
        g_utf8_strdown(host.data(), static_cast<gssize>(host.size())));
    return lower.get();
}

std::string without_user_password(const std::string &url);

// Playlists carry tokens, keys and signatures as often as passwords.
bool names_password(std::string_view name)
{
    GCharPtr decoded(g_uri_unescape_segment(name.data(), name.data() + name.size(), nullptr));
    if (!decoded)
        return false;
    for (const char *word : {"password", "pass", "pwd", "passwd", "token", "key", "apikey",
                             "api_key", "auth", "sig", "signature"})
        if (g_ascii_strcasecmp(decoded.get(), word) == 0)
            return true;
    return false;
}

// The value of every query parameter named like a secret replaced by
// "***": provider playlists carry the account in the query
// (get.php?username=U&password=P).
std::string mask_query_passwords(std::string url)
{
    size_t query = url.find('?');
    if (query == std::string::npos)
        return url;
    size_t end = std::min(url.find('#', query), url.size());
    std::string masked = url.substr(0, query + 1);
    size_t at = query + 1;
    while (at <= end) {
        size_t next = std::min(url.find('&', at), end);
        std::string_view parameter(url.data() + at, next - at);
        size_t equals = parameter.find('=');
        if (equals != std::string_view::npos && names_password(parameter.substr(0, equals)))
            masked.append(parameter.substr(0, equals + 1)).append("***");
        else
            masked.append(parameter);
        if (next < end)
            masked += '&';
        at = next + 1;
    }
    masked.append(url, end, std::string::npos);
    return masked;
}

} // namespace

std::string without_password(const std::string &url)
{
    return mask_query_passwords(without_user_password(url));
}

namespace {

std::string without_user_password(const std::string &url)
{
    size_t colon = url.find(':');
    if (colon == std::string::npos || url.compare(colon + 1, 2, "//") != 0)
        return url;
    size_t authority = colon + 3;
    size_t end = url.find_first_of("/?#", authority);
    size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority)
        return url;
    size_t secret = url.find(':', authority);
    if (secret == std::string::npos || secret > at)
        return url;
    return url.substr(0, secret) + url.substr(at);
}

// The most entries a stretch of text can hold: each needs its own header
// line ("#EXTINF") and an address line after it (at least "udp:").
size_t most_entries(std::string_view text)
{
    constexpr size_t SMALLEST_ENTRY = 12;
    return text.size() / SMALLEST_ENTRY + 1;
}

} // namespace

namespace {

// The text of a playlist's bytes: a view into them (without a UTF-8
// byte-order mark), or into `converted` when they are Latin-1.
std::string_view playlist_text(std::string_view bytes, std::string &converted)
{
    if (!simdjson::validate_utf8(bytes.data(), bytes.size())) {
        converted = latin1_to_utf8(bytes);
        return converted;
    }
    if (bytes.starts_with(UTF8_BOM))
        bytes.remove_prefix(UTF8_BOM.size());
    return bytes;
}

// Reads the bytes in place unless they are Latin-1.
Playlist parse_bytes(std::string_view bytes, std::string source, std::string name)
{
    std::string converted;
    return parse_m3u(playlist_text(bytes, converted), std::move(source), std::move(name));
}

} // namespace

std::string decode_playlist(std::string bytes)
{
    std::string converted;
    std::string_view text = playlist_text(bytes, converted);
    return text.data() == converted.data() ? std::move(converted) : std::string(text);
}

namespace {

// Below this size one thread reads a playlist faster than two.
constexpr size_t PARALLEL_BYTES = size_t(2) << 20;

// Reads the entries of a stretch of a playlist that starts at a line.
// Returns whether it holds an entry header.
bool read_entries(std::string_view text, Catalog &catalog)
{
    // Address space only: the texts of the entries are at most the playlist's own.
    catalog.reserve(most_entries(text), text.size());
    std::string terms;
    bool saw_header = false;
    bool pending = false;
    EntryHeader header;
    std::string_view extra_group;
    for_each_line(text, [&](std::string_view line) {
        if (starts_with_nocase(line, "#EXTINF")) {
            saw_header = true;
            pending = true;
            header = parse_header(line);
            extra_group = {};
        } else if (starts_with_nocase(line, "#EXTGRP:")) {
            extra_group = strip_text(line.substr(line.find(':') + 1));
        } else if (line[0] == '#' || !pending) {
            return;
        } else {
            if (supported_address(line))
                catalog.add(fields_of(header, extra_group, line, terms));
            pending = false;
        }
    });
    catalog.seal();
    return saw_header;
}

// Where a large playlist can be cut in two: the start of an entry header
// line near the middle, where the reading carries nothing over from the
// lines before.  0 when there is none.
size_t halfway_header(std::string_view text)
{
    if (text.size() < PARALLEL_BYTES || std::thread::hardware_concurrency() < 2)
        return 0;
    size_t at = text.find("\n#EXTINF", text.size() / 2);
    return at == std::string_view::npos ? 0 : at + 1;
}

} // namespace

Playlist parse_m3u(std::string_view text, std::string source, std::string name)
{
    if (strip_text(text).empty())
        fail("La lista está vacía.");

    Playlist playlist{std::move(name), std::move(source), {}, {}};
    bool saw_header = false;
    size_t cut = halfway_header(text);
    Catalog second;
    bool second_saw = false;
    std::exception_ptr failure;
    std::thread reader;
    if (cut) {
        try {
            reader = std::thread([&] {
                try {
                    second_saw = read_entries(text.substr(cut), second);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error &) {
            cut = 0; // no thread to be had: one reads it all
        }
    }
    try {
        saw_header = read_entries(cut ? text.substr(0, cut) : text, playlist.channels);
    } catch (...) {
        if (reader.joinable())
            reader.join();
        throw;
    }
    if (reader.joinable()) {
        reader.join();
        if (failure)
            std::rethrow_exception(failure);
        saw_header = saw_header || second_saw;
        playlist.channels.append(std::move(second));
    }
    if (!saw_header)
        fail("El archivo no contiene canales M3U reconocibles.");
    if (playlist.channels.empty())
        fail("No se encontraron canales con direcciones compatibles.");
    playlist.guide_addresses = playlist_guide_addresses(text.substr(0, text.find('\n')));
    return playlist;
}

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
};

// Only a regular file within the size limit: a FIFO or a device would hold
// the reader for ever or feed it without end.
PageBuffer read_playlist_file(const std::filesystem::path &path)
{
    // Opening a FIFO without O_NONBLOCK waits for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        fail("No se pudo abrir la lista: {detail}", g_strerror(errno));
    FdCloser closer{fd};
    struct stat info;
    if (fstat(fd, &info) != 0)
        fail("No se pudo abrir la lista: {detail}", g_strerror(errno));
    if (S_ISDIR(info.st_mode))
        fail("No se pudo abrir la lista: {detail}", g_strerror(EISDIR));
    if (!S_ISREG(info.st_mode))
        fail("La lista no es un archivo normal.");
    if (uint64_t(info.st_size) > MAX_PLAYLIST_BYTES)
        fail("La lista supera el límite de 20 MB.");
    PageBuffer bytes;
    try {
        bytes = read_fd_pages(fd);
    } catch (const std::system_error &error) {
        fail("No se pudo abrir la lista: {detail}", g_strerror(error.code().value()));
    }
    // It may have grown since.
    if (bytes.size() > MAX_PLAYLIST_BYTES)
        fail("La lista supera el límite de 20 MB.");
    return bytes;
}

} // namespace

Playlist load_file(const std::filesystem::path &path)
{
    PageBuffer bytes = read_playlist_file(path);
    return parse_bytes(bytes.view(), path.string(), path.stem().string());
}

Playlist load_url(const std::string &url, double timeout_seconds,
                  const std::function<bool()> &cancelled)
{
    size_t colon = url.find(':');
    std::string_view scheme =
        colon == std::string::npos ? std::string_view{} : std::string_view(url).substr(0, colon);
    if (!equals_nocase(scheme, "http") && !equals_nocase(scheme, "https"))
        fail("La dirección debe comenzar con http:// o https://.");

    HttpOptions options;
    options.headers.push_back("User-Agent: " + std::string(PLAYLIST_USER_AGENT));
    long timeout_ms = std::isfinite(timeout_seconds) && timeout_seconds > 0
                          ? std::max(1L, std::lround(timeout_seconds * 1000))
                          : std::lround(PLAYLIST_TIMEOUT_SECONDS * 1000);
    options.connect_timeout_ms = timeout_ms;
    options.read_timeout_ms = timeout_ms;
    options.max_bytes = MAX_PLAYLIST_BYTES;
    options.cancelled = cancelled;
    std::string bytes;
    try {
        bytes = http_get_body(url, options);
    } catch (const HttpError &error) {
        fail("No se pudo descargar la lista: {detail}", network_failure_text(error));
    }
    if (bytes.size() > MAX_PLAYLIST_BYTES)
        fail("La lista supera el límite de 20 MB.");

    std::string host = host_of(url);
    return parse_bytes(bytes, without_password(url),
                       host.empty() ? std::string(REMOTE_PLAYLIST_NAME) : host);
}

} // namespace orvalis
