/*
 * Turns the answer about one series into a sorted list of episode channels. read_series_episodes
 * walks the seasons, make_episode builds a channel for each item that has an id, and sort_episodes
 * orders the result. Sorting reads the season number back out of the group text make_episode
 * wrote, so the two must agree on its prefix. Malformed seasons and items are skipped, but an
 * answer that yields no episode at all throws.
 */
#include "providers/xtream_episodes.h"

#include <algorithm>
#include <tuple>

#include <simdjson.h>

#include "base/language.h"
#include "base/unicode_text.h"
#include "providers/json_buffer.h"
#include "providers/search_words.h"
#include "providers/xtream_account.h"
#include "providers/xtream_address.h"
#include "providers/xtream_error.h"
#include "providers/xtream_lists.h"
#include "providers/xtream_text.h"

namespace orvalis {
namespace {

struct EpisodeKey {
    int64_t season;
    int64_t episode;
    std::string folded_name;
};

void sort_episodes(std::vector<Channel> &episodes)
{
    // A season or episode number that does not parse sorts as 9999, behind the usual numbers.
    constexpr int64_t UNKNOWN = 9999;
    std::vector<std::pair<EpisodeKey, size_t>> keys;
    keys.reserve(episodes.size());
    for (size_t i = 0; i < episodes.size(); ++i) {
        const Channel &episode = episodes[i];
        std::string_view season = episode.group;
        // "Temporada 2" becomes "2". The min keeps remove_prefix within the text when a group is
        // shorter than the prefix.
        season.remove_prefix(std::min(season.size(), std::string_view("Temporada ").size()));
        keys.push_back({{parse_whole(season).value_or(UNKNOWN),
                         parse_whole(episode.number).value_or(UNKNOWN), casefold(episode.name)},
                        i});
    }
    // Numbers are compared as integers, so episode 10 follows episode 2. Episodes equal in all
    // three parts keep the order of the answer.
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
        return std::tie(a.first.season, a.first.episode, a.first.folded_name) <
               std::tie(b.first.season, b.first.episode, b.first.folded_name);
    });
    std::vector<Channel> sorted;
    sorted.reserve(episodes.size());
    // The keys hold each index once, so no channel is moved from twice.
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
    // The trim removes the space left after "Episodio" when the number is missing too.
    episode.name = title.empty() ? std::string(trim_ascii("Episodio " + episode.number)) : title;
    std::string extension = field_text(item, "container_extension");
    episode.url = "xtream://series/" + percent_encode(id) + "." + lower_extension(extension);
    episode.group = "Temporada " + std::string(season);
    episode.tvg_id = "xtream:" + key + ":" + username + ":episode:" + std::string(id);
    episode.content_type = "episode";
    SearchWords words;
    // Words from the item and from its optional "info" object go into the same collection, so both
    // can be searched.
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

std::vector<Channel> read_series_episodes(std::string_view server, std::string_view username,
                                          std::string_view answer)
{
    // `answer` is a plain view with no promise of padding, and the parse below is told not to
    // copy, so a padded copy is made first.
    JsonBuffer body = JsonBuffer::copy_of(answer);
    simdjson::padded_string_view json = body.json();
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(json.data(), json.size(), false).get(root))
        throw XtreamError(invalid_answer_message());
    if (!root.is_object())
        throw XtreamError(_("El proveedor no devolvió los episodios de la serie."));
    simdjson::dom::object seasons;
    // An "episodes" value that is not an object, such as an empty list, is reported as a series
    // without episodes.
    if (root["episodes"].get_object().get(seasons))
        throw XtreamError(_("Esta serie no contiene episodios disponibles."));

    // These form the same "xtream:key:user:" prefix that the catalogue's own entries carry in
    // tvg_id.
    const std::string key = server_key(server);
    const std::string user(trim_ascii(username));
    std::vector<Channel> episodes;
    // `season` is the object's key and points into the parser's memory; make_episode copies it
    // into the channel, so the result outlives the parser.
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
