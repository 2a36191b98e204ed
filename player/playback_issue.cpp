/*
 * Turns playback failures into PlaybackIssue values with a fixed code, a translated message, a
 * technical detail and a retryable flag. The named factories cover situations the caller already
 * recognises, while from_error() sorts a GStreamer error into one of them, first by domain and
 * code, then by words in its message, and finally as pipeline(). live_recoverable() looks only at
 * the resulting code. Texts are translated before their placeholders are filled, because the
 * lookup needs the constant Spanish text.
 */
#include "player/playback_issue.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <gst/gst.h>

#include "base/gobject_ptr.h"
#include "base/language.h"

namespace orvalis {

namespace {

// Numbers in issue texts use a point, whatever the locale.
std::string fixed(double value, int digits)
{
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    // There are just two precisions: zero digits, or one decimal for any other value of digits.
    const char *pattern = digits == 0 ? "%.0f" : "%.1f";
    return g_ascii_formatd(buffer, sizeof buffer, pattern, value);
}

// The message comes in as untranslated Spanish and is looked up here. The detail must arrive
// already translated and filled in, since a text with numbers in it would match no translation.
PlaybackIssue make(std::string_view code, std::string_view message, std::string detail,
                   bool retryable)
{
    return PlaybackIssue{std::string(code), _(message), std::move(detail), retryable};
}

std::string stage(std::string_view spanish, std::string_view technical)
{
    return format(_(spanish), "technical", technical);
}

// The search is case-sensitive, so callers pass casefolded text and lower-case needles.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles)
{
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
        return text.find(needle) != std::string_view::npos;
    });
}

bool in(int code, std::initializer_list<int> codes)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

} // namespace

PlaybackIssue PlaybackIssue::network(std::string_view technical)
{
    return make("ORV-N102", "La conexión con el proveedor se interrumpió.",
                stage("Etapa: red · {technical}", technical), true);
}

// Shares its code with network(), so anything that decides by code, such as live_recoverable(),
// treats the two alike; only the texts differ.
PlaybackIssue PlaybackIssue::startup_timeout(int seconds, int percent)
{
    std::string detail =
        _("Etapa: inicio · Sin primer fotograma durante {seconds} s · Último búfer: {percent}%.");
    detail = format(std::move(detail), "seconds", std::to_string(seconds));
    detail = format(std::move(detail), "percent", std::to_string(percent));
    return make("ORV-N102",
                "El proveedor tardó demasiado en responder. Actualiza la biblioteca o prueba otro "
                "contenido.",
                std::move(detail), true);
}

PlaybackIssue PlaybackIssue::stalled(double seconds, double position, int percent,
                                     std::string_view audio)
{
    std::string detail = _("Sin avance durante {seconds} s en la posición {position} s · Último "
                           "búfer: {percent}% · Audio: "
                           "{audio} · Causa probable: servidor saturado o ancho de banda "
                           "insuficiente para este archivo.");
    // Seconds are rounded to whole numbers and the position to one decimal: 12.4 and 83.27 appear
    // as 12 and 83.3.
    detail = format(std::move(detail), "seconds", fixed(seconds, 0));
    detail = format(std::move(detail), "position", fixed(position, 1));
    detail = format(std::move(detail), "percent", std::to_string(percent));
    detail =
        format(std::move(detail), "audio", audio.empty() ? _("No informada") : std::string(audio));
    return make("ORV-N103", "La fuente dejó de entregar datos con continuidad.", std::move(detail),
                true);
}

PlaybackIssue PlaybackIssue::missing(std::string_view technical)
{
    // Not retryable, unlike network(). from_error() sends both "not found" and "not authorized"
    // resource errors here.
    return make("ORV-N104", "Este contenido ya no está disponible en el proveedor.",
                stage("Etapa: descarga HTTP · {technical}", technical), false);
}

PlaybackIssue PlaybackIssue::reconnect_failed()
{
    return make("ORV-N105", "No se pudo reconectar con el proveedor.",
                _("Etapa: reconexión · No fue posible resolver el origen de este contenido."),
                false);
}

// Unlike stalled(), this describes a buffer that did not refill, so it carries no position or
// audio description.
PlaybackIssue PlaybackIssue::starved(double seconds, int percent)
{
    std::string detail =
        _("Sin datos suficientes durante {seconds} s · Último búfer: {percent}% · Causa probable: "
          "el proveedor entrega menos caudal del que necesita este contenido.");
    detail = format(std::move(detail), "seconds", fixed(seconds, 0));
    detail = format(std::move(detail), "percent", std::to_string(percent));
    return make("ORV-N106", "El búfer no volvió a llenarse a tiempo.", std::move(detail), true);
}

PlaybackIssue PlaybackIssue::live_ended()
{
    // An end of stream is normal for a file, but here it is an issue, and a retryable one, because
    // a live channel has no natural end.
    return make("ORV-N107", "El proveedor cerró la transmisión en vivo.",
                _("Etapa: red · Fin de flujo inesperado en un canal En vivo."), true);
}

PlaybackIssue PlaybackIssue::incomplete(std::string_view technical)
{
    return make("ORV-M201", "El proveedor entregó un archivo vacío o incompleto.",
                stage("Etapa: lectura del contenedor · {technical}", technical), false);
}

PlaybackIssue PlaybackIssue::no_decoder(std::string_view technical)
{
    return make("ORV-C301", "No hay un decodificador compatible para este contenido.",
                stage("Etapa: decodificación · {technical}", technical), false);
}

PlaybackIssue PlaybackIssue::pipeline(std::string_view technical)
{
    // The last resort of from_error(), reached when neither code nor message words matched, so the
    // detail is what identifies the error.
    return make("ORV-P500", "No se pudo abrir el medio remoto. Prueba a actualizar la biblioteca.",
                stage("Etapa: reproducción · {technical}", technical), true);
}

PlaybackIssue PlaybackIssue::not_started()
{
    return make("ORV-P501", "GStreamer no pudo iniciar este medio.",
                _("Etapa: inicio del pipeline · No se alcanzó el estado PLAYING."), false);
}

PlaybackIssue PlaybackIssue::from_error(std::string_view component, std::string_view domain,
                                        int code, std::string_view message)
{
    // The substitute name is for display only. The comparisons below use the domain as given, so
    // an empty one matches none of them and the message words decide.
    const std::string domain_text = domain.empty() ? std::string("gstreamer") : std::string(domain);
    std::string technical = _("Componente: {component} · GStreamer: {domain}:{code}");
    technical = format(std::move(technical), "component", component);
    technical = format(std::move(technical), "domain", domain_text);
    technical = format(std::move(technical), "code", std::to_string(code));

    // Error codes are numbered separately in each domain: 3 is NOT_FOUND for resources but
    // NOT_IMPLEMENTED for streams. A code therefore means nothing until its domain has been
    // checked.
    const bool resource = domain == "gst-resource-error-quark";
    const bool stream = domain == "gst-stream-error-quark";
    const bool core = domain == "gst-core-error-quark";
    if (resource && in(code, {GST_RESOURCE_ERROR_NOT_FOUND, GST_RESOURCE_ERROR_NOT_AUTHORIZED}))
        return missing(technical);
    // Codes left out of these lists, such as GST_RESOURCE_ERROR_NO_SPACE_LEFT, go on to the
    // message words. A listed code settles the matter without the message being read.
    if (resource &&
        in(code, {GST_RESOURCE_ERROR_FAILED, GST_RESOURCE_ERROR_BUSY, GST_RESOURCE_ERROR_OPEN_READ,
                  GST_RESOURCE_ERROR_OPEN_READ_WRITE, GST_RESOURCE_ERROR_READ,
                  GST_RESOURCE_ERROR_SEEK, GST_RESOURCE_ERROR_SYNC, GST_RESOURCE_ERROR_SETTINGS}))
        return network(technical);
    if (stream && in(code, {GST_STREAM_ERROR_TYPE_NOT_FOUND, GST_STREAM_ERROR_WRONG_TYPE,
                            GST_STREAM_ERROR_DEMUX}))
        return incomplete(technical);
    if (stream && in(code, {GST_STREAM_ERROR_NOT_IMPLEMENTED, GST_STREAM_ERROR_CODEC_NOT_FOUND,
                            GST_STREAM_ERROR_DECODE, GST_STREAM_ERROR_FORMAT,
                            GST_STREAM_ERROR_DECRYPT, GST_STREAM_ERROR_DECRYPT_NOKEY}))
        return no_decoder(technical);
    if (core && code == GST_CORE_ERROR_MISSING_PLUGIN)
        return no_decoder(technical);

    // The explicit length is needed because a string_view may not end in a null. The view below
    // points into folded, which must outlive the searches.
    GCharPtr folded(g_utf8_casefold(message.data(), static_cast<gssize>(message.size())));
    const std::string_view text(folded.get());
    // The first group that matches wins, so the order matters: "connection failed: 404" is missing
    // content, not a network problem, because "404" is tested before "connection".
    if (contains_any(text, {"enough data", "typefind", "empty"}))
        return incomplete(technical);
    if (contains_any(text, {"not found", "404"}))
        return missing(technical);
    if (contains_any(text, {"timeout", "timed out", "connection"}))
        return network(technical);
    if (contains_any(text, {"decoder", "codec", "plugin"}))
        return no_decoder(technical);
    return pipeline(technical);
}

// The retryable flag is not consulted here, so giving a factory another code can change this
// answer even if its flag stays the same.
bool live_recoverable(const PlaybackIssue &issue)
{
    return std::find(std::begin(LIVE_RECOVERABLE_CODES), std::end(LIVE_RECOVERABLE_CODES),
                     issue.code) != std::end(LIVE_RECOVERABLE_CODES);
}

} // namespace orvalis
