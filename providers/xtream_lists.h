#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <simdjson.h>

#include "catalog/catalog.h"
#include "providers/xtream_account.h"
#include "providers/xtream_result.h"

// The six catalogue lists of an account, read with On Demand straight from
// each answer's buffer, and joined into one catalogue.
namespace orvalis {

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
    // Each entry's group holds its category id until the lists are joined.
    Catalog channels;
};

// Told that the bytes [begin, end) of an answer will not be read again.
using ReadPassed = std::function<void(size_t begin, size_t end)>;

// Reads one catalogue list.  An answer that is not valid JSON or not a list
// reads as empty.  `passed`, when given, hears of the stretches of the
// answer left behind, so that their pages can go back to the system.
ListPart read_list(ListKind kind, simdjson::padded_string_view json, const CatalogContext &context,
                   const ReadPassed &passed = {});
// Joins the six parts in catalogue order and names each channel's category.
// Throws XtreamError for an unusable account or an empty catalogue.
XtreamResult assemble(const std::string &server, const CatalogContext &context,
                      const Account &account, std::array<ListPart, 6> &parts);
// Hands the pages a parse left free back to the system.
void release_free_memory();
// A container extension in lower case, "mp4" when there is none.
std::string lower_extension(const std::string &text);

} // namespace orvalis
