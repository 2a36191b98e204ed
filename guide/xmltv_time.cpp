/*
 * Turns XMLTV time text into UTC seconds by counting the leading digits, slicing them into
 * fixed-width fields, checking their ranges and subtracting the zone's offset. The digit and
 * calendar helpers check nothing themselves, so parse_xmltv_time validates before it calls them.
 * For example, "202403051830 +0100" has 12 digits, reads as 18:30 and comes out as 17:30 UTC.
 */
#include "guide/xmltv_time.h"

#include "base/unicode_text.h"

namespace orvalis {

namespace {

bool is_leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

int digits(std::string_view text, size_t at, size_t count)
{
    int value = 0;
    for (size_t i = at; i < at + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

std::optional<int64_t> zone_offset(std::string_view zone)
{
    if (zone.empty() || zone == "Z" || zone == "UTC" || zone == "GMT")
        return 0;
    if (zone == "BST")
        return 3600;
    bool numeric = zone.size() == 5 && (zone[0] == '+' || zone[0] == '-');
    for (size_t i = 1; numeric && i < zone.size(); ++i)
        numeric = zone[i] >= '0' && zone[i] <= '9';
    if (!numeric)
        return std::nullopt;
    int hours = digits(zone, 1, 2), minutes = digits(zone, 3, 2);
    if (hours > 14 || minutes > 59)
        return std::nullopt;
    // "-0330" gives 3 * 3600 + 30 * 60 = 12600, returned as -12600.
    int64_t offset = hours * 3600 + minutes * 60;
    return zone[0] == '-' ? -offset : offset;
}

} // namespace

int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second)
{
    // Days from the civil date (Howard Hinnant's algorithm).
    int64_t y = year - (month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t year_of_era = y - era * 400;
    // Years run from March here, so the leap day falls last and one formula fits the month
    // lengths; January is month 10 of the year before.
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01, era 4 gives 584388 and day_of_era is 135080; their sum is 719468, so days is
    // 0.
    int64_t days = era * 146097 + day_of_era - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<int64_t> parse_xmltv_time(std::string_view text)
{
    text = trim_ascii(text);
    size_t count = 0;
    // A fifteenth digit is left to the zone text, which zone_offset then refuses.
    while (count < text.size() && count < 14 && text[count] >= '0' && text[count] <= '9')
        ++count;
    if (count < 8 || count % 2 != 0)
        return std::nullopt;
    int year = digits(text, 0, 4), month = digits(text, 4, 2), day = digits(text, 6, 2);
    int hour = count >= 10 ? digits(text, 8, 2) : 0;
    int minute = count >= 12 ? digits(text, 10, 2) : 0;
    int second = count >= 14 ? digits(text, 12, 2) : 0;
    // The month is tested before the day because days_in_month uses it as a table index.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    auto offset = zone_offset(trim_ascii(text.substr(count)));
    if (!offset)
        return std::nullopt;
    // A leap second is the last second of its minute.
    return utc_seconds(year, month, day, hour, minute, second == 60 ? 59 : second) - *offset;
}

} // namespace orvalis
