/*
 * Tells from an address's suffix whether its content frames its own audio, and lowers or restores
 * parser ranks in the GStreamer registry. Autoplugging reads those ranks when it picks elements,
 * so apply() has to run before a pipeline chooses its parsers.
 */
#include "player/parser_bypass.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <gst/gst.h>

#include "base/gobject_ptr.h"

namespace orvalis {

bool frames_own_audio(std::string_view address)
{
    // Cutting the query first keeps its dots out of the suffix search: "film.MP4?f=a.ts" leaves
    // ".MP4", folded to ".mp4" below.
    address = address.substr(0, address.find('?'));
    address = address.substr(0, address.find('#'));
    const auto dot = address.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string_view suffix = address.substr(dot);
    GCharPtr folded(g_utf8_casefold(suffix.data(), static_cast<gssize>(suffix.size())));
    return std::find(std::begin(SELF_FRAMING_SUFFIXES), std::end(SELF_FRAMING_SUFFIXES),
                     std::string_view(folded.get())) != std::end(SELF_FRAMING_SUFFIXES);
}

void ParserBypass::apply(bool bypass)
{
    static std::mutex lock;
    static std::map<std::string, guint> original_ranks;
    std::lock_guard guard(lock);
    for (std::string_view name : SELF_FRAMING_BYPASSED_PARSERS) {
        const std::string parser(name);
        GstPluginFeature *feature =
            gst_registry_find_feature(gst_registry_get(), parser.c_str(), GST_TYPE_ELEMENT_FACTORY);
        if (!feature)
            continue;
        // try_emplace keeps the first rank recorded; on later calls the rank just read, perhaps
        // already lowered, is discarded.
        const guint original =
            original_ranks.try_emplace(parser, gst_plugin_feature_get_rank(feature)).first->second;
        gst_plugin_feature_set_rank(feature, bypass ? static_cast<guint>(GST_RANK_NONE) : original);
        gst_object_unref(feature);
    }
}

} // namespace orvalis
