/*
 * Scans the attributes of a playlist header in one left-to-right pass and gathers the web
 * addresses found under two of its keys. The scanner cuts each value as a view into the caller's
 * text and hands it to the comma splitter, which copies out what passes the scheme test. Both keys
 * fill the same vector, so an address named under both is kept once.
 */
#include "catalog/playlist_guide_addresses.h"

#include <algorithm>

#include <glib.h>

#include "base/unicode_text.h"

namespace orvalis {

namespace {

constexpr std::string_view HEADER = "#extm3u";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool is_key_char(char c)
{
    return g_ascii_isalnum(c) || c == '_' || c == '-';
}

bool is_web_address(std::string_view address)
{
    // Without "://" the find gives npos and substr takes the whole text; the npos test below then
    // rejects it.
    std::string scheme = lower_ascii(address.substr(0, address.find("://")));
    return address.find("://") != std::string_view::npos && (scheme == "http" || scheme == "https");
}

void add_addresses(std::string_view value, std::vector<std::string> &out)
{
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string address(trim_ascii(value.substr(0, comma)));
        if (is_web_address(address) && std::find(out.begin(), out.end(), address) == out.end())
            out.push_back(std::move(address));
        // After a trailing comma the rest is empty and ends the loop; an empty piece between two
        // commas fails the scheme test.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
}

} // namespace

std::vector<std::string> playlist_guide_addresses(std::string_view first_line)
{
    std::vector<std::string> out;
    std::string_view line = first_line.substr(0, first_line.find_first_of("\r\n"));
    if (line.starts_with(BYTE_ORDER_MARK))
        line.remove_prefix(BYTE_ORDER_MARK.size());
    line = trim_ascii(line);
    if (lower_ascii(line.substr(0, HEADER.size())) != HEADER)
        return out;
    line.remove_prefix(HEADER.size());
    size_t at = 0;
    while (at < line.size()) {
        if (!is_key_char(line[at])) {
            ++at;
            continue;
        }
        size_t key_start = at;
        while (at < line.size() && is_key_char(line[at]))
            ++at;
        std::string key = lower_ascii(line.substr(key_start, at - key_start));
        // A key with no '=' right after it is dropped; `at` is already past it, so the scan still
        // advances.
        if (at >= line.size() || line[at] != '=')
            continue;
        ++at;
        std::string_view value;
        if (at < line.size() && (line[at] == '"' || line[at] == '\'')) {
            char quote = line[at++];
            size_t end = line.find(quote, at);
            // With no closing quote the value takes the rest of the line, and the scan ends there.
            value = line.substr(at, end == std::string_view::npos ? end : end - at);
            at = end == std::string_view::npos ? line.size() : end + 1;
        } else {
            // Unquoted, the value runs to the next blank: the header has no
            // title after a comma, and the commas separate addresses.
            size_t end = at;
            while (end < line.size() && !g_ascii_isspace(line[end]))
                ++end;
            value = line.substr(at, end - at);
            at = end;
        }
        if (key == "x-tvg-url" || key == "url-tvg")
            add_addresses(value, out);
    }
    return out;
}

} // namespace orvalis
