#pragma once

#include <span>
#include <string_view>

namespace orvalis {

// One entry of the built-in English catalogue, keyed by the Spanish text.
struct CatalogueEntry {
    std::string_view spanish;
    std::string_view english;
};

// A plural entry, keyed by the Spanish singular; `spanish_plural` is the
// plural the callers pass, kept so that a test can check them.
struct PluralEntry {
    std::string_view spanish;
    std::string_view spanish_plural;
    std::string_view singular;
    std::string_view plural;
};

// Both tables are generated from base/en.po at build time, sorted by key
// (byte order) so that lookups can search them; they live for the process.
std::span<const CatalogueEntry> english_catalogue();
std::span<const PluralEntry> english_plurals();

} // namespace orvalis
