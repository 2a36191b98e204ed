#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// A transfer failure with a stable code.  `message` is Spanish and is also the
// key of its English translation.
struct DownloadIssue {
    std::string_view code;
    std::string_view message;
    bool retryable = false;
};

inline constexpr DownloadIssue ISSUES[] = {
    {"ORV-D201", "No se pudo contactar con el servidor del proveedor.", true},
    {"ORV-D202", "El servidor interrumpió la descarga.", true},
    {"ORV-D203", "El servidor tardó demasiado en responder.", true},
    {"ORV-D301", "El proveedor rechazó el usuario o la contraseña.", false},
    {"ORV-D302", "El proveedor ya no tiene disponible este contenido.", false},
    {"ORV-D303", "El proveedor respondió con un error al entregar el archivo.", true},
    {"ORV-D304",
     "Falta la contraseña del proveedor. Vuelve a conectar la cuenta para continuar la descarga.",
     false},
    {"ORV-D401", "No hay espacio suficiente en la carpeta de descargas.", false},
    {"ORV-D402", "No se puede escribir en la carpeta de descargas.", false},
    {"ORV-D403", "El archivo cambió en el servidor y hay que descargarlo de nuevo.", false},
    {"ORV-D404",
     "El servidor no deja de enviar datos: parece una emisión en directo, no un archivo.", false},
};

// A download that has no password to send waits, paused, under this code
// until the account is connected again; a refusal by the provider is ORV-D301.
inline constexpr std::string_view NO_PASSWORD_CODE = "ORV-D304";

inline constexpr std::string_view UNKNOWN_ISSUE_MESSAGE = "La descarga falló.";

// The issue of a code; unknown codes get the generic message.
DownloadIssue issue_for(std::string_view code);

} // namespace orvalis
