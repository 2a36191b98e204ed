/*
 * Settles on Spanish or English and serves translated texts and number formats in that language.
 * set_language resolves a preference, asking the environment and then the desktop if it names
 * neither language, and stores the outcome in one atomic flag. The translation and number
 * functions read that flag on each call, so a change affects later calls but not strings already
 * returned. Spanish texts double as lookup keys, and a text without an entry stays Spanish.
 */
#include "base/language.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <glib.h>

#include "base/english_catalogue.h"
#include "base/platform.h"
#include "base/system_language.h"
#include "base/unicode_text.h"

namespace orvalis {
namespace {

// The language in use: English until the first set_language, read from any
// thread by every translation.
std::atomic<bool> in_english{true};

struct LanguageLabel {
    std::string_view code, spanish, english;
};

// Each choice is named in both languages; language_label picks the column by the language in use,
// not by the code.
constexpr LanguageLabel LANGUAGE_LABELS[] = {
    {AUTO, "Automático (idioma del sistema)", "Automatic (system language)"},
    {SPANISH, "Español", "Spanish"},
    {ENGLISH, "Inglés", "English"},
};

// "es_ES.UTF-8@euro" -> "es"; "C.UTF-8" -> "c".
std::string language_code(std::string_view entry)
{
    // A mark that is absent leaves the entry whole, because find then gives npos and substr takes
    // everything.
    for (char mark : {'.', '@', '_'})
        entry = entry.substr(0, entry.find(mark));
    std::string code(entry);
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return code;
}

// The binary search needs the catalogue sorted by its Spanish text in string_view order; an entry
// out of place could be missed. On a miss the result is the argument's own view, valid only as
// long as the caller's text.
std::string_view lookup(std::string_view spanish)
{
    auto catalogue = english_catalogue();
    auto it = std::lower_bound(
        catalogue.begin(), catalogue.end(), spanish,
        [](const CatalogueEntry &entry, std::string_view key) { return entry.spanish < key; });
    if (it != catalogue.end() && it->spanish == spanish)
        return it->english;
    return spanish;
}

// Entries are keyed by the Spanish singular alone and must be sorted by it, as for lookup. Gives
// null when there is none.
const PluralEntry *find_plural(std::string_view singular)
{
    auto plurals = english_plurals();
    auto it = std::lower_bound(
        plurals.begin(), plurals.end(), singular,
        [](const PluralEntry &entry, std::string_view key) { return entry.spanish < key; });
    return it != plurals.end() && it->spanish == singular ? &*it : nullptr;
}

} // namespace

// The first usable code decides, taking the variables in the order listed and each one's
// colon-separated entries from left to right. "C:es" skips the C and gives Spanish; "fr:es" gives
// English, since any language but Spanish maps to it. The desktop is asked only when no variable
// yields a code and, outside macOS, none held a value.
std::string detect_system_language()
{
    bool any_value = false;
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *raw = std::getenv(name);
        std::string_view value = trim_ascii(raw ? raw : "");
        if (value.empty())
            continue;
        any_value = true;
        while (true) {
            size_t colon = value.find(':');
            std::string code = language_code(trim_ascii(value.substr(0, colon)));
            if (!code.empty() && code != "c" && code != "posix")
                return code == SPANISH ? std::string(SPANISH) : std::string(ENGLISH);
            if (colon == std::string_view::npos)
                break;
            value.remove_prefix(colon + 1);
        }
    }
    // A C or POSIX locale is a choice that names no Spanish, except on macOS,
    // where a terminal's own C locale says nothing of the user's language.
    if (any_value && !IS_MACOS)
        return std::string(ENGLISH);
    return desktop_language() == SPANISH ? std::string(SPANISH) : std::string(ENGLISH);
}

// AUTO and any unknown preference go to detection, so the result is always SPANISH or ENGLISH.
// That is what lets set_language keep it as a single bool.
std::string resolve(std::string_view preference)
{
    if (preference == SPANISH || preference == ENGLISH)
        return std::string(preference);
    return detect_system_language();
}

std::string set_language(std::string_view preference)
{
    std::string language = resolve(preference);
    in_english.store(language == ENGLISH);
    return language;
}

std::string current_language()
{
    return std::string(in_english.load() ? ENGLISH : SPANISH);
}

std::string language_label(std::string_view code, std::string_view language)
{
    std::string in_use = language.empty() ? current_language() : std::string(language);
    for (const LanguageLabel &label : LANGUAGE_LABELS) {
        if (label.code != code)
            continue;
        if (in_use == SPANISH)
            return std::string(label.spanish);
        if (in_use == ENGLISH)
            return std::string(label.english);
        break;
    }
    // An unknown code, or a language that is neither of the two, gives the code itself as its
    // label.
    return std::string(code);
}

std::string _(std::string_view spanish)
{
    return std::string(in_english.load() ? lookup(spanish) : spanish);
}

std::string term(std::string_view spanish)
{
    return _(spanish);
}

// Only a count of exactly 1 takes the singular; 0 and -1 take the plural. Without a catalogue
// entry the caller's Spanish forms are used, even in English.
std::string _n(std::string_view singular, std::string_view plural, long long count)
{
    if (in_english.load()) {
        if (const PluralEntry *entry = find_plural(singular))
            return std::string(count == 1 ? entry->singular : entry->plural);
    }
    return std::string(count == 1 ? singular : plural);
}

std::string decimal(double value, int digits)
{
    digits = std::clamp(digits, 0, 17);
    // to_chars rounds like printf("%.*f") (ties of the exact binary value go
    // to even) but, unlike printf, ignores the C locale GTK sets at start.
    char buffer[400];
    // The largest double has 309 digits before the point, so with a sign, the point and 17
    // decimals it still fits the buffer.
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    if (error != std::errc())
        return "0";
    std::string text(buffer, end);
    // No grouping is written, so the only point is the decimal one: 3.14159 with two digits
    // becomes "3,14" in Spanish.
    if (!in_english.load())
        std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::string thousands(double value)
{
    if (!std::isfinite(value))
        return "0";
    char buffer[400];
    // The fraction is cut, not rounded, and the sign is left off so that the grouping below counts
    // digits only.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(std::trunc(value)),
                                      std::chars_format::fixed, 0);
    if (error != std::errc())
        return "0";
    std::string digits(buffer, end);
    char separator = in_english.load() ? ',' : '.';
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A separator goes wherever a multiple of three digits remains: for 1234567 that is at i =
        // 1 (six left) and i = 4 (three left), giving "1,234,567" in English.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += separator;
        text += digits[i];
    }
    // Values between -1 and 0 are cut to zero, so testing against -1 avoids writing "-0".
    return value <= -1 ? "-" + text : text;
}

std::string format(std::string text, std::string_view name, std::string_view value)
{
    std::string key = "{" + std::string(name) + "}";
    // The search resumes after the inserted value, so a value that contains the placeholder itself
    // is not expanded again and cannot loop forever.
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

} // namespace orvalis
