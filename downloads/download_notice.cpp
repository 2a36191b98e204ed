/*
 * Builds the ids, links and XML used by download notifications. notice_token shortens an item id
 * to a hash, and parse_link accepts only a token of that same form. toast_xml assembles the toast
 * document, escaping text and links for the place they go. Outside Windows the toast service is
 * reduced to stubs that report failure.
 */
#include "downloads/download_notice.h"

#include <algorithm>
#include <cctype>

#include <glib.h>

#include "base/platform.h"

namespace orvalis {

namespace {

// Lets tab, line feed and carriage return through: they are the only characters below 0x20 that
// XML 1.0 allows, and the others cannot be written even as references.
bool is_stripped_control(unsigned char c)
{
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F);
}

std::string without_controls(std::string_view text)
{
    std::string out;
    for (char c : text)
        if (!is_stripped_control(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

std::string escaped(std::string_view text, bool attribute)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '<':
            out += "&lt;";
            break;
        // An XML parser turns raw line breaks and tabs in an attribute into spaces, so there they
        // are written as references.
        case '\n':
            out += attribute ? "&#10;" : "\n";
            break;
        case '\r':
            out += attribute ? "&#13;" : "\r";
            break;
        case '\t':
            out += attribute ? "&#9;" : "\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Adds the quotes itself: double ones normally, single ones if the value holds a double quote, and
// references only if it holds both kinds. These come after escaping, so their ampersands are not
// escaped again.
std::string quoted(std::string_view raw)
{
    std::string value = escaped(raw, true);
    if (value.find('"') == std::string::npos)
        return "\"" + value + "\"";
    if (value.find('\'') == std::string::npos)
        return "'" + value + "'";
    std::string out = "\"";
    for (char c : value)
        out += c == '"' ? std::string("&quot;") : std::string(1, c);
    return out + "\"";
}

// Must agree with what notice_token produces: a change to its length or letter case has to be made
// in both.
bool is_token(std::string_view text)
{
    return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

std::string notice_id(std::string_view item_id)
{
    return std::string(NOTICE_ID_PREFIX) + std::string(item_id);
}

std::string notice_token(std::string_view item_id)
{
    // Invalid UTF-8 is replaced first, as an encoder would.
    char *valid = g_utf8_make_valid(item_id.data(), gssize(item_id.size()));
    // The token is the first 16 of 64 hex digits and cannot be turned back into an id, so finding
    // its item means computing the tokens of the known items and comparing.
    char *hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, valid, -1);
    std::string token(hex, 16);
    g_free(hex);
    g_free(valid);
    return token;
}

LinkRequest parse_link(std::string_view uri, std::string_view scheme)
{
    LinkRequest request;
    std::string text(uri);
    char *found = g_uri_parse_scheme(text.c_str());
    request.ours = found && g_ascii_strcasecmp(found, std::string(scheme).c_str()) == 0;
    g_free(found);
    if (!request.ours)
        return request;
    // The matched scheme has the same length as ours, so this drops it and the colon. A link that
    // fails any later check still has ours set, with play left empty.
    std::string rest = text.substr(scheme.size() + 1);
    if (rest.rfind("//", 0) != 0)
        return request;
    rest.erase(0, 2);
    size_t cut = rest.find_first_of("/?#");
    std::string host = rest.substr(0, cut);
    std::string path = cut == std::string::npos ? std::string() : rest.substr(cut);
    path = path.substr(0, path.find_first_of("?#"));
    size_t first = path.find_first_not_of('/');
    size_t last = path.find_last_not_of('/');
    // Slashes around the path are dropped, so "/0123456789abcdef/" is accepted. The host may be in
    // any case, but the token must be lower case.
    path = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
    if (g_ascii_strcasecmp(host.c_str(), "play") == 0 && is_token(path))
        request.play = path;
    return request;
}

std::string toast_xml(std::string_view title, std::string_view body, std::string_view launch,
                      const std::vector<std::pair<std::string, std::string>> &buttons)
{
    std::string xml = "<toast launch=" + quoted(launch) + " activationType=\"protocol\">";
    xml += "<visual><binding template=\"ToastGeneric\"><text>" +
           escaped(without_controls(title), false) + "</text><text>" +
           escaped(without_controls(body), false) + "</text></binding></visual><actions>";
    // Labels come from display text and are cleaned of control characters like the title. With no
    // buttons, the actions element is written empty.
    for (const auto &[label, link] : buttons)
        xml += "<action content=" + quoted(without_controls(label)) + " arguments=" + quoted(link) +
               " activationType=\"protocol\"/>";
    return xml + "</actions></toast>";
}

#if !defined(_WIN32)
bool toasts_available(const std::string &)
{
    return false;
}

// Never made off Windows: toasts_available() is false there.
ToastService::ToastService(std::string app_id) : _app_id(std::move(app_id)) {}
ToastService::~ToastService() = default;
bool ToastService::show(const std::string &, const std::string &, const std::string &)
{
    return false;
}
void ToastService::withdraw(const std::string &, const std::string &) {}
void ToastService::_initialize() {}
#endif

} // namespace orvalis
