/*
 * Indexes a guide's channels by id and by folded display name, then looks catalogue entries up in
 * those two maps. The maps are filled in the constructor and only read afterwards.
 */
#include "guide/guide_matcher.h"

#include "base/unicode_text.h"
#include "catalog/channel.h"

namespace orvalis {

GuideMatcher::GuideMatcher(const std::vector<GuideChannel> &channels)
{
    // emplace keeps the first: of channels that share an id or a name, the
    // one the guide lists first wins.
    for (const GuideChannel &channel : channels) {
        _by_id.emplace(channel.id, channel.key);
        for (const std::string &name : channel.display_names) {
            std::string folded = normalize_search(name);
            // A name that folds to nothing is left out, as it would tie unrelated channels
            // together.
            if (!folded.empty())
                _by_name.emplace(std::move(folded), channel.key);
        }
    }
}

int64_t GuideMatcher::match(std::string_view tvg_id, std::string_view name) const
{
    std::string_view id = trim_ascii(tvg_id);
    if (!id.empty()) {
        auto found = _by_id.find(std::string(id));
        if (found != _by_id.end())
            return found->second;
    }
    // Reached also when the entry has an id the guide does not know, so a wrong id does not
    // prevent a match by name.
    std::string folded = normalize_search(name);
    if (folded.empty())
        return 0;
    auto found = _by_name.find(folded);
    return found == _by_name.end() ? 0 : found->second;
}

std::vector<int64_t>
GuideMatcher::match_all(std::span<const std::pair<std::string, std::string>> entries) const
{
    // Unmatched entries keep their place as 0, so a result's index is its entry's index.
    std::vector<int64_t> keys;
    keys.reserve(entries.size());
    for (const auto &[tvg_id, name] : entries)
        keys.push_back(match(tvg_id, name));
    return keys;
}

} // namespace orvalis
