/*
 * Turns guide times, slots and days into the translated texts the interface shows. Clock times all
 * come from one helper, so slots, tooltips and "up next" lines agree on format and time zone. Day
 * titles are worked out on calendar dates instead.
 */
#include "guide/guide_texts.h"

#include <memory>

#include <glib.h>

#include "base/language.h"

namespace orvalis {

namespace {

struct DateTimeDeleter {
    void operator()(GDateTime *time) const { g_date_time_unref(time); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeDeleter>;

// Spanish names, translated as shown: the interface's language, not the
// system's locale, chooses them.
constexpr const char *WEEKDAYS[] = {"lunes",   "martes", "miércoles", "jueves",
                                    "viernes", "sábado", "domingo"};
// In calendar order from January, so month 2 is at index 1.
constexpr const char *MONTHS[] = {"enero",      "febrero", "marzo",     "abril",
                                  "mayo",       "junio",   "julio",     "agosto",
                                  "septiembre", "octubre", "noviembre", "diciembre"};

// Raises only the first character and leaves the rest alone. It works on whole UTF-8 characters,
// so a translated name may begin with an accented letter.
std::string capitalised(std::string text)
{
    if (text.empty())
        return text;
    const char *second = g_utf8_next_char(text.c_str());
    gunichar first = g_unichar_totitle(g_utf8_get_char(text.c_str()));
    // A UTF-8 character takes at most 6 bytes here, and no terminator is written; the length
    // bounds the copy.
    char buffer[8];
    int length = g_unichar_to_utf8(first, buffer);
    return std::string(buffer, size_t(length)) + std::string(second);
}

} // namespace

std::string guide_clock(int64_t utc)
{
    DateTimePtr local(g_date_time_new_from_unix_local(utc));
    // GLib returns null for a time it cannot represent, which then shows as empty text.
    if (!local)
        return {};
    char text[8];
    g_snprintf(text, sizeof text, "%02d:%02d", g_date_time_get_hour(local.get()),
               g_date_time_get_minute(local.get()));
    return text;
}

std::string guide_slot_times(const GuideSlot &slot)
{
    return guide_clock(slot.start) + " – " + guide_clock(slot.stop);
}

std::string guide_up_next(const GuideSlot &slot)
{
    // The title is filled in last, so braces inside a programme's title are not taken for the
    // time's placeholder.
    return format(format(_("A continuación: {time} {title}"), "time", guide_clock(slot.start)),
                  "title", slot.title);
}

std::string guide_card_tooltip(const NowAndNext &guide)
{
    std::string text;
    if (guide.now)
        text = format(format(_("Ahora: {times} {title}"), "times", guide_slot_times(*guide.now)),
                      "title", guide.now->title);
    if (!guide.next.empty()) {
        // The line break only separates the two parts; with nothing on now, the text starts
        // directly with the heading.
        if (!text.empty())
            text += '\n';
        text += _("A continuación:");
        for (const GuideSlot &slot : guide.next)
            text += "\n" + guide_clock(slot.start) + "  " + slot.title;
    }
    return text;
}

std::string guide_day_title(const GuideDay &day, int64_t now)
{
    // Rejects what the later calls and the month table could not take. A day too large for its
    // month, such as 31 February, is caught below by the null date.
    if (day.month < 1 || day.month > 12 || day.day < 1 || day.year < 1)
        return {};
    DateTimePtr today(g_date_time_new_from_unix_local(now));
    // Noon stays clear of clock changes around midnight, when a local time may not exist.
    DateTimePtr shown(g_date_time_new_local(day.year, day.month, day.day, 12, 0, 0));
    if (!today || !shown)
        return {};
    int year = 0, month = 0, mday = 0;
    g_date_time_get_ymd(today.get(), &year, &month, &mday);
    // Calendar days are compared, not elapsed seconds: at 23:50, a day that begins ten minutes
    // later is already tomorrow, and a day of 23 or 25 hours counts as one.
    GDate *first = g_date_new_dmy(GDateDay(mday), GDateMonth(month), GDateYear(year));
    GDate *second = g_date_new_dmy(GDateDay(day.day), GDateMonth(day.month), GDateYear(day.year));
    int days = g_date_days_between(first, second);
    g_date_free(first);
    g_date_free(second);
    if (days == 0)
        return _("Hoy");
    // Past days give a negative count, so yesterday falls through to the full date.
    if (days == 1)
        return _("Mañana");
    // GLib counts from 1 to 7, hence the minus one below: 4 picks "jueves".
    int weekday = g_date_time_get_day_of_week(shown.get()); // 1 is Monday
    std::string text =
        format(format(format(_("{weekday}, {day} de {month}"), "weekday", _(WEEKDAYS[weekday - 1])),
                      "day", std::to_string(day.day)),
               "month", _(MONTHS[day.month - 1]));
    // Done after translation, since another language may put a different word first.
    return capitalised(text);
}

} // namespace orvalis
