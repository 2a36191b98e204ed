#pragma once

#include <string>
#include <string_view>

#include "catalog/catalog.h"

// The texts a catalogue card shows, worked out from its entry alone.
namespace orvalis {

// "★ 7.5" for a rating in (0, 10], written with a point in both languages;
// empty otherwise.
std::string _format_rating(std::string_view rating);
// The translated content label ("En vivo", "Película", ...) and plural
// noun ("canales", ...; "elementos" for an unknown type).
std::string content_label(std::string_view content_type);
std::string content_plural(std::string_view content_type);
std::string content_plural(ContentKind kind);
// The kind a card is drawn as: the entry's when it is one of the four
// known ones, else live.
ContentKind card_kind(ContentKind kind);
// Under the name: for movies and series the year and the group, each only
// when the name does not already hold it; otherwise, and when neither is
// left, the group.
std::string card_secondary_line(const EntryView &entry, int current_year);
// Name, group, date and rating, and the start of the plot, one per line.
std::string card_tooltip(const EntryView &entry);
// One sentence for screen readers: the name, the kind, and whether the
// entry is a favourite, for adults or downloaded.
std::string card_accessible_label(const EntryView &entry, bool favorite, bool downloaded);
// The pill text and tooltip of a download status; empty texts for none.
struct DownloadPill {
    std::string text;
    std::string tooltip;
};
DownloadPill download_pill(std::string_view status);

} // namespace orvalis
