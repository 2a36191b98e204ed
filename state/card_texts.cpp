/*
 * Builds the short texts of a catalogue card from an entry's fields, a few flags or a download
 * status. Nothing is stored between calls: each text is worked out and translated anew. Lines made
 * of several pieces go through one joining helper that drops empty pieces, so callers pass fields
 * without testing them first.
 */
#include "state/card_texts.h"

#include <charconv>

#include "base/language.h"
#include "base/unicode_text.h"
#include "catalog/search_rules.h"
#include "state/catalogue_filter.h"

namespace orvalis {

namespace {

constexpr size_t TOOLTIP_PLOT_CHARACTERS = 280;

// Kept when not empty and not already part of the name.
bool adds_to(std::string_view folded_name, std::string_view text)
{
    // `folded_name` must already be case-folded, since only `text` is folded here. Any substring
    // counts as a match, even inside a longer word.
    return !text.empty() && folded_name.find(casefold(text)) == std::string_view::npos;
}

std::string joined(std::initializer_list<std::string_view> parts, std::string_view separator)
{
    std::string text;
    for (std::string_view part : parts) {
        if (part.empty())
            continue;
        // The separator goes in only once some text is there, so skipped parts leave no stray
        // separator at either end or in the middle.
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

} // namespace

std::string _format_rating(std::string_view rating)
{
    double value = _rating_value(rating);
    if (value <= 0.0)
        return {};
    // to_chars ignores the locale: a point in both languages.
    char digits[32];
    // Fixed notation with one decimal rounds 7.46 to "7.5" and writes 7 as "7.0".
    auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
    return "★ " + std::string(digits, end.ptr);
}

std::string content_label(std::string_view content_type)
{
    switch (content_kind(content_type)) {
    case ContentKind::LIVE:
        return term("En vivo");
    case ContentKind::MOVIE:
        return term("Película");
    case ContentKind::SERIES:
        return term("Serie");
    case ContentKind::EPISODE:
        return term("Episodio");
    case ContentKind::OTHER:
        break;
    }
    // An unknown type is labelled as live, in line with card_kind(), whereas content_plural() has
    // a neutral noun for it.
    return term("En vivo");
}

std::string content_plural(ContentKind kind)
{
    switch (kind) {
    case ContentKind::LIVE:
        return term("canales");
    case ContentKind::MOVIE:
        return term("películas");
    case ContentKind::SERIES:
        return term("series");
    case ContentKind::EPISODE:
        return term("episodios");
    case ContentKind::OTHER:
        break;
    }
    return term("elementos");
}

std::string content_plural(std::string_view content_type)
{
    return content_plural(content_kind(content_type));
}

ContentKind card_kind(ContentKind kind)
{
    return kind == ContentKind::OTHER ? ContentKind::LIVE : kind;
}

std::string card_secondary_line(const EntryView &entry, int current_year)
{
    std::string_view group = entry.group();
    ContentKind kind = entry.kind();
    if (kind != ContentKind::MOVIE && kind != ContentKind::SERIES)
        return std::string(group);
    // Folded once here because both tests below compare against it.
    std::string name = casefold(entry.name());
    std::string year =
        _release_year(_release_date_key(entry.release_date(), entry.name()), current_year);
    // With the name "Dune (2021)", year "2021" and group "Cine", the year is dropped and "Cine"
    // remains. The views into `year` hold because that string outlives the call.
    std::string line = joined({adds_to(name, year) ? std::string_view(year) : std::string_view(),
                               adds_to(name, group) ? group : std::string_view()},
                              " · ");
    return line.empty() ? std::string(group) : line;
}

std::string card_tooltip(const EntryView &entry)
{
    std::string date(strip_text(entry.release_date()));
    std::string rating = _format_rating(entry.rating());
    // Date and rating are joined first so that they share one line; if both are empty, the outer
    // join drops that line altogether.
    std::string details = joined({date, rating}, " · ");
    std::string_view plot = strip_text(entry.plot());
    return joined(
        {entry.name(), entry.group(), details, first_code_points(plot, TOOLTIP_PLOT_CHARACTERS)},
        "\n");
}

std::string card_accessible_label(const EntryView &entry, bool favorite, bool downloaded)
{
    // The marks follow in a fixed order after name and kind, for example "Dune, Película,
    // favorito" before translation.
    std::string label = joined({entry.name(), content_label(entry.content_type())}, ", ");
    if (favorite)
        label += ", " + _("favorito");
    if (entry.is_adult())
        label += ", " + _("para adultos");
    if (downloaded)
        label += ", " + _("descargado");
    return label;
}

// The status must match exactly, case included. Any other value, the empty one too, gives a pill
// with both texts empty.
DownloadPill download_pill(std::string_view status)
{
    if (status == "done")
        return {_("DESCARGADO"), _("Guardado en tu equipo para verlo sin conexión")};
    if (status == "running")
        return {_("DESCARGANDO"), _("Se está guardando en tu equipo")};
    if (status == "queued")
        return {_("EN COLA"), _("Está esperando su turno para descargarse")};
    if (status == "paused")
        return {_("EN PAUSA"), _("Descarga a medias; puedes reanudarla en Descargas")};
    return {};
}

} // namespace orvalis
