/*
 * Builds the dialog that lists a channel's programmes day by day. show_guide_day_dialog stacks the
 * days in one scrolled column, day_section turns each day into a heading and a list, and
 * programme_row makes one row with both its visible widgets and its spoken label. All of it is
 * built once from the days and the `now` passed in: no state is kept here, and an open dialog is
 * not updated when a programme ends.
 */
#include "app/guide/guide_day_dialog.h"

#include <adwaita.h>

#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/zoom.h"
#include "base/language.h"
#include "guide/guide_texts.h"

namespace orvalis {

namespace {

// The -1 closes the property list of this variadic call; without it GTK would read on past the
// arguments.
void set_label(GtkWidget *widget, const std::string &text)
{
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   text.c_str(), -1);
}

// The visible labels and the spoken label are put together from the same time, title and details,
// so a change to one of these strings reaches both. `current` adds a style class, the pill beside
// the title and the spoken prefix.
GtkWidget *programme_row(const GuideProgramme &programme, bool current)
{
    GtkWidget *row = gtk_list_box_row_new();
    // Rows are only read: no activation handler is connected, so they must not react like buttons.
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), false);
    gtk_widget_add_css_class(row, "guide-programme");
    if (current)
        gtk_widget_add_css_class(row, "guide-current");

    GtkWidget *line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(12));
    gtk_widget_set_margin_top(line, px(9));
    gtk_widget_set_margin_bottom(line, px(9));
    gtk_widget_set_margin_start(line, px(12));
    gtk_widget_set_margin_end(line, px(12));
    std::string time = guide_clock(programme.start);
    GtkWidget *clock = _label(time, 0, {"guide-time", "numeric"});
    // Keeps the time level with the title when a long description makes the row tall.
    gtk_widget_set_valign(clock, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(line), clock);

    GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    gtk_widget_set_hexpand(texts, true);
    GtkWidget *heading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(8));
    // The fallback serves the label and the spoken text alike, so an untitled programme is never
    // announced as a bare time.
    std::string title = programme.title.empty() ? _("Sin título") : programme.title;
    GtkWidget *name = _label(title, 0, {"guide-title"});
    gtk_label_set_wrap(GTK_LABEL(name), true);
    gtk_box_append(GTK_BOX(heading), name);
    if (current)
        gtk_box_append(GTK_BOX(heading), _label(_("Ahora"), 0.5, {"guide-now-pill"}));
    gtk_box_append(GTK_BOX(texts), heading);
    // Joins what adds something to the title: "Final" and "S1E2" give "Final · S1E2". An empty
    // part, or one that repeats the title, is dropped together with its separator.
    std::string details;
    for (const std::string *part : {&programme.sub_title, &programme.episode_num})
        if (!part->empty() && *part != programme.title)
            details += (details.empty() ? "" : " · ") + *part;
    if (!details.empty())
        gtk_box_append(GTK_BOX(texts), _label(details, 0, {"guide-details", "dim-label"}));
    if (!programme.description.empty()) {
        GtkWidget *description = _label(programme.description, 0, {"guide-description"});
        gtk_label_set_wrap(GTK_LABEL(description), true);
        // A word longer than the line may be broken inside, since the column around the rows
        // cannot scroll sideways.
        gtk_label_set_wrap_mode(GTK_LABEL(description), PANGO_WRAP_WORD_CHAR);
        gtk_box_append(GTK_BOX(texts), description);
    }
    gtk_box_append(GTK_BOX(line), texts);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), line);

    // The row is read as one sentence. With the time text "21:00", title "Cine", details "S1E2"
    // and description "Drama", the current programme gives "Ahora, 21:00, Cine, S1E2. Drama" when
    // the texts are untranslated.
    std::string spoken = time + ", " + title;
    if (current)
        spoken = format(_("Ahora, {programme}"), "programme", spoken);
    if (!details.empty())
        spoken += ", " + details;
    if (!programme.description.empty())
        spoken += ". " + programme.description;
    set_label(row, spoken);
    return row;
}

GtkWidget *day_section(const GuideDay &day, int64_t now, GtkWidget **current_row)
{
    GtkWidget *section = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(8));
    std::string title = guide_day_title(day, now);
    gtk_box_append(GTK_BOX(section), _label(title, 0, {"heading", "guide-day"}));
    GtkWidget *list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    // The heading is a separate widget, so the list carries the day in its own accessible name.
    set_label(list, format(_("Programas de {day}"), "day", title));
    for (size_t i = 0; i < day.programmes.size(); ++i) {
        // The index is compared as a signed int, so a negative day.current marks no row.
        bool current = int(i) == day.current;
        GtkWidget *row = programme_row(day.programmes[i], current);
        if (current)
            *current_row = row;
        gtk_list_box_append(GTK_LIST_BOX(list), row);
    }
    gtk_box_append(GTK_BOX(section), list);
    return section;
}

} // namespace

// With no days at all, a status page takes the place of the scrolled column; the header bar and
// the dialog's size are the same in both cases.
void show_guide_day_dialog(WindowImpl &window, const std::string &channel_name,
                           const std::vector<GuideDay> &days, int64_t now)
{
    AdwDialog *dialog = adw_dialog_new();
    std::string title = format(_("Programación de {channel}"), "channel", channel_name);
    adw_dialog_set_title(dialog, title.c_str());
    adw_dialog_set_content_width(dialog, px(620));
    adw_dialog_set_content_height(dialog, px(720));
    gtk_widget_add_css_class(GTK_WIDGET(dialog), "guide-day-dialog");
    GtkWidget *toolbar = adw_toolbar_view_new();
    GtkWidget *header = adw_header_bar_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), header);

    GtkWidget *content;
    if (days.empty()) {
        content = adw_status_page_new();
        adw_status_page_set_icon_name(ADW_STATUS_PAGE(content), "x-office-calendar-symbolic");
        adw_status_page_set_title(ADW_STATUS_PAGE(content),
                                  _("La guía no tiene más programas de este canal").c_str());
    } else {
        GtkWidget *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(18));
        gtk_widget_set_margin_top(column, px(12));
        gtk_widget_set_margin_bottom(column, px(18));
        gtk_widget_set_margin_start(column, px(18));
        gtk_widget_set_margin_end(column, px(18));
        GtkWidget *current_row = nullptr;
        for (const GuideDay &day : days)
            gtk_box_append(GTK_BOX(column), day_section(day, now, &current_row));
        content = gtk_scrolled_window_new();
        // With no horizontal scrolling the column has to fit the dialog's width, which is why long
        // titles and descriptions wrap; a vertical bar appears only when needed.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(content), GTK_POLICY_NEVER,
                                       GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(content), column);
        set_label(content, title);
    }
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), content);
    adw_dialog_set_child(dialog, toolbar);
    _zoom_dialog(dialog);
    adw_dialog_present(dialog, GTK_WIDGET(window.gobj()));
}

} // namespace orvalis
