/*
 * Turns a provider's account answer into an Account and words what the user is told about it.
 * read_account refuses an answer that is not valid JSON, not an object or not authorised, then
 * copies out the status, stream format, expiry and connection limit. It does not judge the status:
 * an expired account is still returned, and check_status has to be called on the result to refuse
 * it. The functions keep no state between calls.
 */
#include "providers/xtream_account.h"

#include <ctime>
#include <memory>

#include <glib.h>

#include "base/language.h"
#include "base/unicode_text.h"
#include "providers/xtream_error.h"
#include "providers/xtream_text.h"

namespace orvalis {

std::string invalid_answer_message()
{
    return _("El servidor no devolvió una respuesta IPTV válida.");
}

namespace {

bool lists_m3u8(simdjson::dom::element formats)
{
    // A string is searched for "m3u8" anywhere, so "ts,m3u8" counts, whereas an array needs an
    // element that is exactly "m3u8". Any other type counts as not listed.
    if (formats.is_string())
        return formats.get_string().value_unsafe().find("m3u8") != std::string_view::npos;
    simdjson::dom::array items;
    if (formats.get_array().get(items))
        return false;
    for (auto item : items)
        if (item.is_string() && item.get_string().value_unsafe() == "m3u8")
            return true;
    return false;
}

std::string date_label(int64_t seconds)
{
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    // Comparing the cast value catches a time_t narrower than 64 bits. tm_year counts from 1900,
    // so a value of 8100 means year 10000 and gives an empty label.
    if (static_cast<int64_t>(when) != seconds || !localtime_r(&when, &local) ||
        local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999)
        return {};
    char text[64];
    std::string pattern = _("%d/%m/%Y");
    if (std::strftime(text, sizeof text, pattern.c_str(), &local) == 0)
        return {};
    return text;
}

void _format_expiry(simdjson::dom::object user_info, Account &account)
{
    simdjson::dom::element value;
    std::optional<int64_t> seconds;
    // `none` means the account has no expiry: the field is missing, null, "", "0", 0 or false.
    // That differs from a value that cannot be read as seconds, such as a fraction or true, which
    // leaves `seconds` empty and ends in the neutral "connected" label.
    bool none = user_info.at_key("exp_date").get(value) != simdjson::SUCCESS || value.is_null();
    if (!none) {
        if (value.is_string()) {
            std::string_view text = value.get_string().value_unsafe();
            none = text.empty() || text == "0";
            if (!none)
                seconds = parse_whole(text);
        } else if (value.is_int64()) {
            seconds = value.get_int64().value_unsafe();
            none = *seconds == 0;
        } else if (value.is_bool()) {
            none = !value.get_bool().value_unsafe();
        }
    }
    if (none) {
        account.expiry_label = _("Sin fecha de vencimiento");
        return;
    }
    std::string date = seconds ? date_label(*seconds) : std::string();
    if (date.empty()) {
        account.expiry_label = _("Cuenta conectada");
        return;
    }
    // Set only once a date could be written, so a stored expiry goes with a label that shows it.
    account.expiry = std::to_string(*seconds);
    account.expiry_label = format(_("Válida hasta {date}"), "date", date);
}

} // namespace

// Parses and checks the account answer.  Throws XtreamError.
Account read_account(simdjson::padded_string_view json)
{
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The `false` stops simdjson from making its own padded copy, so the caller's buffer must
    // really have the padding its type promises.
    if (parser.parse(json.data(), json.size(), false).get(root))
        throw XtreamError(invalid_answer_message());
    if (!root.is_object())
        throw XtreamError(_("El servidor no reconoce el acceso de proveedor IPTV."));
    simdjson::dom::object user_info;
    // A missing user_info stops the test before field_text would read an unset object.
    if (root["user_info"].get_object().get(user_info) || field_text(user_info, "auth") != "1")
        throw XtreamError(_("El usuario o la contraseña no son válidos."));

    Account account;
    account.status = std::string(trim_ascii(field_text(user_info, "status")));
    simdjson::dom::element formats;
    bool m3u8 = user_info.at_key("allowed_output_formats").get(formats) == simdjson::SUCCESS &&
                lists_m3u8(formats);
    account.live_format = m3u8 ? "m3u8" : "ts";
    _format_expiry(user_info, account);
    account.max_connections = field_text(user_info, "max_connections");
    return account;
}

void check_status(const std::string &status)
{
    // Case is ignored for the comparison only; the last message shows the status as received. An
    // empty status passes.
    std::string lower = lower_ascii(status);
    if (status.empty() || lower == "active" || lower == "activo")
        return;
    if (lower == "expired")
        throw XtreamError(_("La cuenta del proveedor está vencida."));
    if (lower == "disabled")
        throw XtreamError(_("La cuenta del proveedor está desactivada."));
    if (lower == "banned")
        throw XtreamError(_("La cuenta del proveedor está bloqueada."));
    throw XtreamError(format(_("La cuenta no está activa: {status}."), "status", status));
}

std::string connection_note(const std::string &max_connections)
{
    if (max_connections.empty())
        return {};
    // The number only picks singular or plural, while the text shown is the one received. Text
    // that does not parse counts as 2 and so takes the plural.
    long long count = parse_whole(max_connections).value_or(2);
    return " · " +
           format(_n("{count} conexión", "{count} conexiones", count), "count", max_connections);
}

} // namespace orvalis
