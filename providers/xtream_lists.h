#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <simdjson.h>

#include "base/json_spans.h"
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

// Reads one catalogue list while its answer arrives: after each piece, hand
// it the whole answer received so far.  The items complete by then are read
// a slice at a time, so neither the answer nor a parser's index of it need
// ever be held whole; a list of categories is read once it is complete.  An
// answer that is not valid JSON or not a list reads as empty.
class ListReader
{
  public:
    ListReader(ListKind kind, const CatalogContext &context);
    ~ListReader();
    ListReader(const ListReader &) = delete;
    ListReader &operator=(const ListReader &) = delete;

    // `text` is the answer so far; `complete` says it is all of it.
    // `passed`, when given, hears of the stretches left behind, whose pages
    // can then go back to the system.
    void read(simdjson::padded_string_view text, bool complete, const ReadPassed &passed = {});
    // What was read, once the complete answer has been.
    ListPart take();

  private:
    enum class State { START, ITEMS, CLOSED, DONE };

    bool _read_items(std::string_view text, bool complete, const ReadPassed &passed);
    void _read_categories(simdjson::padded_string_view text);
    bool _read_guessed_slice(const JsonSpans &spans, size_t begin, const ReadPassed &passed);
    void _read_slice(std::string_view items, Catalog &channels);
    void _passed(const ReadPassed &passed);
    void _fail();

    ListKind _kind;
    const CatalogContext &_context;
    State _state = State::START;
    ListPart _part;
    simdjson::ondemand::parser _parser;
    std::string _slice; // the items being parsed, as a list, then padding
    size_t _resume = 0; // where reading goes on: past "[" or a ","
    size_t _reported = 0;
    bool _first = true; // no item read yet
};

// Reads one catalogue list.  An answer that is not valid JSON or not a list
// reads as empty.  `passed`, when given, hears of the stretches of the
// answer left behind, so that their pages can go back to the system.
ListPart read_list(ListKind kind, simdjson::padded_string_view json, const CatalogContext &context,
                   const ReadPassed &passed = {});
// Joins the six parts in catalogue order and names each channel's category.
// Throws XtreamError for an unusable account or an empty catalogue.
XtreamResult assemble(const std::string &server, const CatalogContext &context,
                      const Account &account, std::array<ListPart, 6> &parts);
// A container extension in lower case, "mp4" when there is none.
std::string lower_extension(const std::string &text);

} // namespace orvalis
