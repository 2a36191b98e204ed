/*
 * Turns an HttpError into a short translated clause: a status error is worded by its HTTP status,
 * other errors by their kind, and the number follows in brackets.
 */
#include "base/network_failure.h"

#include "base/language.h"

namespace orvalis {

namespace {

std::string status_text(long status)
{
    if (status == 404 || status == 410)
        return _("el servidor no encontró lo que se pidió");
    if (status == 401 || status == 403)
        return _("el servidor denegó el acceso");
    if (status >= 500)
        return _("el servidor tuvo un error");
    // Whatever is left below 500: a 429 gives this text followed by "(HTTP 429)".
    return _("el servidor rechazó la petición");
}

std::string kind_text(HttpError::Kind kind)
{
    switch (kind) {
    case HttpError::kResolve:
        return _("no se encontró el servidor; revisa la dirección");
    case HttpError::kConnect:
        return _("el servidor rechazó la conexión");
    case HttpError::kTls:
        return _("no se pudo establecer una conexión segura con el servidor");
    case HttpError::kTimeout:
        return _("el servidor tardó demasiado en responder");
    case HttpError::kSlow:
        return _("los datos llegaban demasiado despacio");
    case HttpError::kRead:
        return _("la conexión se cortó antes de terminar");
    case HttpError::kCancelled:
        return _("se canceló");
    case HttpError::kInsecureRedirect:
        return _("el servidor redirigió a una dirección sin cifrar (http), que no se sigue");
    // A status error gets its text from status_text and does not come this way. With no default
    // case, a compiler can warn about a kind that is not listed.
    case HttpError::kStatus:
    case HttpError::kOther:
        break;
    }
    return _("falló la conexión con el servidor");
}

} // namespace

std::string network_failure_text(const HttpError &error)
{
    if (error.kind == HttpError::kStatus)
        return status_text(error.status) + " (HTTP " + std::to_string(error.status) + ")";
    std::string text = kind_text(error.kind);
    // Code 0 adds nothing; a timeout with code 28 ends in "(curl 28)".
    if (error.curl_code != 0)
        text += " (curl " + std::to_string(error.curl_code) + ")";
    return text;
}

} // namespace orvalis
