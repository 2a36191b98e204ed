/*
 * Turns finished downloads into library rows and picks which rows to show and in what order.
 * Episodes are gathered by series name while other files become rows directly; either way
 * index_entry stores the token keys once a row's texts are set. visible_positions later reads
 * those keys, sizes and dates and returns indexes, which hold only while the caller's vector keeps
 * its order. No state survives a call.
 */
#include "downloads/local_library.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/language.h"
#include "catalog/channel.h"
#include "downloads/download_naming.h"
#include "downloads/download_texts.h"

namespace orvalis {

namespace {

// Empty parts are skipped together with their separator: {"A", "", "B"} gives "A · B", as for a
// file without a season.
std::string joined(const std::vector<std::string> &parts)
{
    std::string text;
    for (const auto &part : parts)
        if (!part.empty())
            text += (text.empty() ? "" : " · ") + part;
    return text;
}

std::string token_text(std::string_view text)
{
    std::string out;
    for (const auto &token : search_tokens(text))
        out += (out.empty() ? "" : " ") + token;
    return out;
}

// Call this last: the keys are copies, so a title or detail changed afterwards would still be
// searched and sorted by its old text.
void index_entry(LibraryEntry &entry)
{
    entry.name_key = token_text(entry.title);
    entry.search_text = token_text(entry.title + " " + entry.detail);
}

} // namespace

LibraryEntry file_entry(const DownloadItem &item, const WatchedFraction &watched)
{
    LibraryEntry entry;
    entry.key = item.id;
    entry.title = item.title;
    entry.kind = item.kind;
    entry.items = {item};
    entry.added_at = item.added_at;
    entry.size = item.total_bytes;
    std::vector<std::string> parts{content_label(item.kind), item.season};
    if (item.total_bytes > 0)
        parts.push_back(format_size(double(item.total_bytes)));
    // An empty callback counts as unwatched, since calling an empty std::function throws. The
    // clamp keeps the percentage within 0 to 100; the cast below cuts decimals, so 0.999 shows 99.
    double fraction = watched ? std::clamp(watched(item.id), 0.0, 1.0) : 0.0;
    if (fraction > 0)
        parts.push_back(orvalis::format(_("Vista {percent} %"), "percent",
                                        std::to_string(int(fraction * 100))));
    entry.detail = joined(parts);
    index_entry(entry);
    return entry;
}

std::vector<LibraryEntry> build_library_entries(const std::vector<DownloadItem> &done,
                                                const WatchedFraction &watched)
{
    std::vector<LibraryEntry> entries;
    std::vector<std::string> order;
    std::map<std::string, std::vector<DownloadItem>> groups;
    for (const auto &item : done) {
        // Episodes without a series name stay single rows; otherwise they would merge into one
        // nameless group.
        if (item.kind == "episode" && !item.series.empty()) {
            // The map iterates by name, so the first sight of each series is noted in order to
            // keep list order.
            auto [it, fresh] = groups.try_emplace(item.series);
            if (fresh)
                order.push_back(item.series);
            it->second.push_back(item);
        } else {
            entries.push_back(file_entry(item, watched));
        }
    }
    for (const auto &name : order) {
        auto &episodes = groups[name];
        std::stable_sort(episodes.begin(), episodes.end(), [](const auto &a, const auto &b) {
            return std::tie(a.season, a.title) < std::tie(b.season, b.title);
        });
        if (episodes.size() == 1) {
            entries.push_back(file_entry(episodes.front(), watched));
            continue;
        }
        LibraryEntry entry;
        entry.key = std::string(SERIES_KEY_PREFIX) + name;
        entry.title = name;
        entry.kind = "series";
        for (const auto &episode : episodes) {
            // The newest episode dates the row. A negative size counts as zero: 700, -1 and 300
            // add up to 1000.
            entry.added_at = std::max(entry.added_at, episode.added_at);
            entry.size += std::max<int64_t>(0, episode.total_bytes);
        }
        std::string count =
            orvalis::format(_n("{count} episodio", "{count} episodios", (long long)episodes.size()),
                            "count", std::to_string(episodes.size()));
        entry.detail = joined(
            {_("Serie"), count, entry.size > 0 ? format_size(double(entry.size)) : std::string()});
        // The move empties episodes, so the count and sums above must come first.
        entry.items = std::move(episodes);
        index_entry(entry);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<uint32_t> visible_positions(const std::vector<LibraryEntry> &entries,
                                        std::string_view filter, std::string_view query,
                                        std::string_view sort)
{
    auto terms = search_tokens(query);
    std::vector<uint32_t> shown;
    shown.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const LibraryEntry &entry = entries[i];
        if (filter == "movie" && entry.kind != "movie")
            continue;
        // A series with one episode keeps the kind "episode", so this filter admits both kinds.
        if (filter == "series" && entry.kind != "series" && entry.kind != "episode")
            continue;
        // Each term must occur, in any order and even inside a word. An empty query has no terms,
        // which all_of accepts, so it hides nothing.
        bool all = std::all_of(terms.begin(), terms.end(), [&](const std::string &term) {
            return entry.search_text.find(term) != std::string::npos;
        });
        if (all)
            shown.push_back(uint32_t(i));
    }
    // Positions start out ascending, so the stable sort leaves ties in entry order.
    auto by = [&](auto less) {
        std::stable_sort(shown.begin(), shown.end(),
                         [&](uint32_t a, uint32_t b) { return less(entries[a], entries[b]); });
    };
    if (sort == "name")
        by([](const LibraryEntry &a, const LibraryEntry &b) { return a.name_key < b.name_key; });
    else if (sort == "size")
        by([](const LibraryEntry &a, const LibraryEntry &b) { return a.size > b.size; });
    else
        by([](const LibraryEntry &a, const LibraryEntry &b) { return a.added_at > b.added_at; });
    return shown;
}

std::string library_count_text(size_t shown, size_t total)
{
    // The inner call fills {shown}, the outer one {total}; 10 of 10 takes the short text instead.
    if (shown < total)
        return orvalis::format(
            orvalis::format(_("EN TU EQUIPO · {shown} de {total}"), "shown", std::to_string(shown)),
            "total", std::to_string(total));
    return orvalis::format(_("EN TU EQUIPO · {count}"), "count", std::to_string(total));
}

} // namespace orvalis
