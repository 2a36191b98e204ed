/*
 * Shows a series in a dialog: a loading page first, then the episodes grouped by season, or an
 * error page once the detached worker has failed. The state hangs on the dialog as a shared
 * pointer, while signal hooks, the image loader and the worker hold weak ones and do nothing after
 * closing. A click travels from its widget through a hook to a callback that gets an index into
 * the episode vector, and from there to the window. The vector must therefore be filled before the
 * page is built and keep its order afterwards.
 */
#include "app/sources/series_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <adwaita.h>

#include "app/catalog/media_image_loader.h"
#include "app/player/playback_rules.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "app/sources/sources_controller.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "providers/xtream_client.h"
#include "state/card_texts.h"
#include "state/catalogue_filter.h"

namespace orvalis {

namespace {

// Lives as long as the dialog (its object data); workers and the image
// loader reach it only through weak references.
struct SeriesView {
    // Borrowed. Results posted by the worker carry the window's token, so they do not reach this
    // pointer after the window went.
    WindowImpl *window = nullptr;
    // A copy, because the dialog stays open after show_series_view has returned and the caller's
    // channel may not last that long.
    Channel series;
    // Not a counted reference: the dialog owns this struct, and owning it back would keep both
    // alive for good.
    AdwDialog *dialog = nullptr;
    GtkStack *stack = nullptr;
    // Null, like the spinner below, until build_overview runs; that is after the episodes have
    // arrived, not when the dialog opens.
    GtkWidget *picture = nullptr;
    GtkWidget *art_spinner = nullptr;
    // Empty until the worker delivers. Row hooks store positions in it, so inserting, removing or
    // sorting after the page is built would make buttons act on the wrong episode.
    std::vector<Channel> episodes;
    // Set by the "closed" signal. The dialog object can outlast its closing while someone holds a
    // reference, and then a weak pointer still locks; this flag is what stops late results in that
    // span.
    bool closed = false;
};

// Empty parts are skipped and the separator depends on the text so far, not on the position, so
// {"", "2019", "", "Drama"} gives "2019 · Drama". When all are empty the result is empty, which
// callers test to leave the whole line out.
std::string join(const std::vector<std::string> &parts)
{
    std::string text;
    for (const auto &part : parts) {
        if (part.empty())
            continue;
        if (!text.empty())
            text += " · ";
        text += part;
    }
    return text;
}

GtkWidget *build_loading_page()
{
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(14));
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget *spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, px(38), px(38));
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_append(GTK_BOX(box), spinner);
    gtk_box_append(GTK_BOX(box), _label(_("Cargando episodios…"), 0.5, {"muted"}));
    return box;
}

// Builds the artwork and text block and, as a side effect, stores the picture and its spinner in
// the view, because the image arrives later through the loader's callback.
GtkWidget *build_overview(const std::shared_ptr<SeriesView> &view)
{
    const Channel &series = view->series;
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(18));
    gtk_widget_add_css_class(box, "series-overview");

    GtkWidget *art = gtk_overlay_new();
    gtk_widget_add_css_class(art, "series-overview-art");
    gtk_widget_set_overflow(art, GTK_OVERFLOW_HIDDEN);
    gtk_widget_set_size_request(art, px(118), px(158));
    gtk_widget_set_valign(art, GTK_ALIGN_START);
    view->picture = gtk_picture_new();
    // Cover fills the box and cuts off what sticks out. Shrinking must be allowed as well, or a
    // large poster would ask for its natural size and push the box beyond the 118 by 158 requested
    // above.
    gtk_picture_set_content_fit(GTK_PICTURE(view->picture), GTK_CONTENT_FIT_COVER);
    gtk_picture_set_can_shrink(GTK_PICTURE(view->picture), true);
    gtk_picture_set_alternative_text(GTK_PICTURE(view->picture), series.name.c_str());
    gtk_overlay_set_child(GTK_OVERLAY(art), view->picture);
    view->art_spinner = gtk_spinner_new();
    gtk_widget_add_css_class(view->art_spinner, "art-spinner");
    gtk_widget_set_halign(view->art_spinner, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(view->art_spinner, GTK_ALIGN_CENTER);
    // Without a logo no load is started and no callback would ever stop the spinner, so it is
    // neither shown nor spun.
    bool has_logo = !series.logo.empty();
    gtk_widget_set_visible(view->art_spinner, has_logo);
    gtk_spinner_set_spinning(GTK_SPINNER(view->art_spinner), has_logo);
    gtk_overlay_add_overlay(GTK_OVERLAY(art), view->art_spinner);
    gtk_box_append(GTK_BOX(box), art);

    GtkWidget *text = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(7));
    gtk_widget_set_hexpand(text, true);
    gtk_widget_set_valign(text, GTK_ALIGN_CENTER);
    GtkWidget *title = _label(series.name, 0, {"series-overview-title"});
    gtk_label_set_wrap(GTK_LABEL(title), true);
    gtk_box_append(GTK_BOX(text), title);
    std::string year =
        _release_year(_release_date_key(series.release_date, series.name), current_calendar_year());
    // Any of the three may be empty; join leaves it out, and with nothing left the label is not
    // created.
    std::string meta = join({year, _format_rating(series.rating), term(series.group)});
    if (!meta.empty()) {
        GtkWidget *label = _label(meta, 0, {"series-overview-meta"});
        gtk_label_set_wrap(GTK_LABEL(label), true);
        gtk_box_append(GTK_BOX(text), label);
    }
    if (!series.plot.empty()) {
        GtkWidget *plot = _label(series.plot, 0, {"provider-description"});
        gtk_label_set_wrap(GTK_LABEL(plot), true);
        // The line limit of a GtkLabel works only together with wrapping and ellipsizing, so these
        // three calls belong together: a longer plot ends in an ellipsis on its fifth line.
        gtk_label_set_lines(GTK_LABEL(plot), 5);
        gtk_label_set_ellipsize(GTK_LABEL(plot), PANGO_ELLIPSIZE_END);
        gtk_box_append(GTK_BOX(text), plot);
    }
    gtk_box_append(GTK_BOX(box), text);

    if (has_logo) {
        // The load may finish after the dialog has closed, so the callback gets a weak pointer and
        // its own copy of the address, not the shared view.
        std::weak_ptr<SeriesView> weak = view;
        std::string logo = series.logo;
        view->window->image_loader().load(logo, [weak, logo](GdkTexture *texture) {
            auto view = weak.lock();
            if (!view || view->closed || view->series.logo != logo)
                return;
            // The spinner stops before the texture is tested: a null texture leaves an empty
            // picture, not a spinner that turns for ever.
            gtk_spinner_set_spinning(GTK_SPINNER(view->art_spinner), false);
            gtk_widget_set_visible(view->art_spinner, false);
            if (texture)
                gtk_picture_set_paintable(GTK_PICTURE(view->picture), GDK_PAINTABLE(texture));
        });
    }
    return box;
}

// The download button of an episode, from the download list's state.
void set_download_state(GtkWidget *button, WindowImpl &window, const std::string &id)
{
    // Looked up afresh on each call. An id that is not listed gives an empty state and falls
    // through to the last branch.
    auto states = window.download_states();
    auto found = states.find(id);
    std::string state = found == states.end() ? std::string() : found->second;
    if (state == "done") {
        gtk_button_set_icon_name(GTK_BUTTON(button), "object-select-symbolic");
        _set_tooltip(button, _("Ya está descargado"));
        gtk_widget_set_sensitive(button, false);
    } else if (state == "queued" || state == "running" || state == "paused") {
        gtk_button_set_icon_name(GTK_BUTTON(button), "document-open-recent-symbolic");
        _set_tooltip(button, _("Ya está en la lista de descargas"));
        gtk_widget_set_sensitive(button, false);
    } else {
        // Any other state keeps the icon and tooltip the button already has and only decides
        // whether it can be clicked.
        gtk_widget_set_sensitive(button, window.can_download());
    }
}

// Connects `callback(view, index)` to `signal`; the index is the episode's
// position, -1 - n for the season that starts at episode n.
template <typename Widget>
void on_signal(Widget *widget, const char *signal, const std::shared_ptr<SeriesView> &view,
               int index, void (*callback)(SeriesView &, int, GtkWidget *))
{
    // Allocated for one connection and deleted by the closure's destroy function when the handler
    // is disconnected or the widget goes. The weak pointer keeps a handler from prolonging the
    // life of the view.
    struct Hook {
        std::weak_ptr<SeriesView> view;
        int index;
        void (*callback)(SeriesView &, int, GtkWidget *);
    };
    // The handler takes the emitting widget and the hook and nothing between them, so this fits
    // only signals without arguments of their own, such as "clicked" and "activated".
    g_signal_connect_data(
        widget, signal, G_CALLBACK(+[](GtkWidget *widget, Hook *hook) {
            // The locked pointer also keeps the view alive until the callback returns, which
            // matters when the callback closes the dialog.
            auto view = hook->view.lock();
            if (view && !view->closed)
                guarded(G_LOG_DOMAIN, "series view",
                        [&] { hook->callback(*view, hook->index, widget); });
        }),
        new Hook{view, index, callback},
        [](gpointer data, GClosure *) { delete static_cast<Hook *>(data); }, GConnectFlags(0));
}

// Copies the episode, the name and the id out of the view first, so that nothing after closing the
// dialog depends on state the dialog owns.
void play_episode(SeriesView &view, int index, GtkWidget *)
{
    WindowImpl &window = *view.window;
    Channel episode = view.episodes[size_t(index)];
    std::string series_name = view.series.name;
    std::string series_id = view.series.id();
    adw_dialog_close(view.dialog);
    // The series, not the episode, enters the history.
    try {
        window.library().mark_played(series_id);
    } catch (const std::exception &) {
        // The history is a convenience; playing goes on without it.
    }
    window.play(episode, series_name);
}

// Reads the state back after queueing instead of assuming success: if the episode did not enter
// the list, the button stays as clickable as before.
void download_episode(SeriesView &view, int index, GtkWidget *button)
{
    const Channel &episode = view.episodes[size_t(index)];
    view.window->queue_download(episode, &view.series, view.series.name);
    set_download_state(button, *view.window, episode.id());
}

// `first` may be any episode of the season, since only its group is read. Membership is equality
// of the group text, and episodes already downloaded are passed on too; the order of the list is
// kept.
void download_season(SeriesView &view, int first, GtkWidget *)
{
    const std::string &group = view.episodes[size_t(first)].group;
    std::vector<Channel> season;
    for (const Channel &episode : view.episodes)
        if (episode.group == group)
            season.push_back(episode);
    view.window->download_season(view.series, season);
}

// Needs view->episodes filled. Takes the shared pointer, not a reference, because the hooks and
// the image callback make weak pointers from it.
GtkWidget *build_episodes_page(const std::shared_ptr<SeriesView> &view)
{
    WindowImpl &window = *view->window;
    GtkWidget *scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    GtkWidget *content = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(18));
    gtk_widget_add_css_class(content, "series-content");
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), content);
    gtk_box_append(GTK_BOX(content), build_overview(view));

    // Seasons in the order the sorted list first reaches them.
    std::vector<std::pair<std::string, GtkWidget *>> seasons;
    for (size_t i = 0; i < view->episodes.size(); ++i) {
        const Channel &episode = view->episodes[i];
        // Looked up by name, not compared with the previous row: groups A, A, B, A make two
        // sections, the last episode joins the first one, and B's button gets index 2.
        auto season = std::find_if(seasons.begin(), seasons.end(),
                                   [&](const auto &s) { return s.first == episode.group; });
        if (season == seasons.end()) {
            GtkWidget *group = adw_preferences_group_new();
            // A preferences group reads its title as Pango markup, so the text passes through
            // _markup_of; the rows below switch markup off instead, which covers their subtitle as
            // well.
            adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group),
                                            _markup_of(term(episode.group)).c_str());
            GtkWidget *all = _icon_button("folder-download-symbolic",
                                          _("Descargar toda la temporada"), "circular-control");
            gtk_widget_set_valign(all, GTK_ALIGN_CENTER);
            gtk_widget_set_sensitive(all, window.can_download());
            // Passes the plain position of the season's first episode, from which download_season
            // reads the group.
            on_signal(all, "clicked", view, int(i), download_season);
            adw_preferences_group_set_header_suffix(ADW_PREFERENCES_GROUP(group), all);
            gtk_box_append(GTK_BOX(content), group);
            // The insertion may move the vector's storage, so the iterator is taken from its
            // result; from here on `season` is valid whether the section was found or made.
            season = seasons.insert(seasons.end(), {episode.group, group});
        }

        GtkWidget *row = adw_action_row_new();
        adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), false);
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), episode_title(episode).c_str());
        std::string resume;
        // A position of zero or less counts as not started and adds nothing to the subtitle.
        double position = window.library().playback_position(episode.id());
        if (position > 0)
            resume = format(_("Continuar en {time}"), "time", playback_rules::time_text(position));
        std::string subtitle = join({episode.release_date, _format_rating(episode.rating), resume});
        if (!subtitle.empty())
            adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
        if (!episode.plot.empty())
            gtk_widget_set_tooltip_text(row, episode.plot.c_str());
        // The row emits "activated" only if it is activatable. The play symbol below is a plain
        // image without a click handler, so the row itself has to take the click.
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);

        GtkWidget *download = _icon_button("folder-download-symbolic", _("Descargar el episodio"),
                                           "circular-control");
        gtk_widget_set_valign(download, GTK_ALIGN_CENTER);
        set_download_state(download, window, episode.id());
        on_signal(download, "clicked", view, int(i), download_episode);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), download);
        GtkWidget *play = gtk_image_new_from_icon_name("media-playback-start-symbolic");
        gtk_widget_set_tooltip_text(play, _("Reproducir episodio").c_str());
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), play);
        on_signal(ADW_ACTION_ROW(row), "activated", view, int(i), play_episode);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(season->second), row);
    }
    return scroller;
}

// Shows the message in place of the loading page. The description is read as markup, so a
// provider's text with "&" or "<" has to go through _markup_of.
void show_failure(SeriesView &view, const std::string &message)
{
    GtkWidget *page = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(page), "dialog-error-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(page),
                              _("No se pudieron cargar los episodios").c_str());
    adw_status_page_set_description(ADW_STATUS_PAGE(page), _markup_of(message).c_str());
    gtk_stack_add_named(view.stack, page, "error");
    gtk_stack_set_visible_child_name(view.stack, "error");
}

} // namespace

// The number is text and is used as it stands: "03" and "Pilot" give "E03 · Pilot".
std::string episode_title(const Channel &episode)
{
    return episode.number.empty() ? episode.name : "E" + episode.number + " · " + episode.name;
}

// Returns as soon as the dialog is up; the episodes follow from the worker. `access` and
// `series_id` are taken by value so that they can be moved into the thread.
void show_series_view(WindowImpl &window, const Channel &series, WindowImpl::ProviderAccess access,
                      std::string series_id)
{
    auto view = std::make_shared<SeriesView>();
    view->window = &window;
    view->series = series;

    AdwDialog *dialog = adw_dialog_new();
    view->dialog = dialog;
    adw_dialog_set_title(dialog, series.name.c_str());
    adw_dialog_set_content_width(dialog, px(620));
    adw_dialog_set_content_height(dialog, px(720));
    gtk_widget_add_css_class(GTK_WIDGET(dialog), "provider-dialog");
    GtkWidget *toolbar = adw_toolbar_view_new();
    GtkWidget *header = adw_header_bar_new();
    GtkWidget *title = _label(series.name, 0.5, {"title"});
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title);
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), header);
    view->stack = GTK_STACK(gtk_stack_new());
    gtk_stack_set_transition_type(view->stack, GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    // A GtkStack shows the first child it is given, so the loading page is visible without a
    // further call.
    gtk_stack_add_named(view->stack, build_loading_page(), "loading");
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), GTK_WIDGET(view->stack));
    adw_dialog_set_child(dialog, toolbar);

    // This heap-allocated shared pointer is the owner: the local one ends with this function, and
    // the view then lives until the dialog drops its data.
    g_object_set_data_full(
        G_OBJECT(dialog), "orvalis-series-view", new std::shared_ptr<SeriesView>(view),
        [](gpointer data) { delete static_cast<std::shared_ptr<SeriesView> *>(data); });
    // Only marks the view as closed. Freeing stays with the object data, because a callback
    // further up the stack, such as play_episode, may still be using the view.
    g_signal_connect(dialog, "closed", G_CALLBACK(+[](AdwDialog *dialog, gpointer) {
                         auto *view = static_cast<std::shared_ptr<SeriesView> *>(
                             g_object_get_data(G_OBJECT(dialog), "orvalis-series-view"));
                         if (view)
                             (*view)->closed = true;
                     }),
                     nullptr);
    adw_dialog_present(dialog, GTK_WIDGET(window.gobj()));

    // The worker gets copies of what it needs and gives the episodes back
    // by value; only the main loop builds the page.
    std::weak_ptr<SeriesView> weak = view;
    std::thread([token = window.token(), weak, client = window.sources().client(),
                 server = access.profile["server"], username = access.profile["username"],
                 password = std::move(access.password), series_id = std::move(series_id)] {
        // Sends `work` to the main loop. Locking and the closed test happen there, when it runs,
        // since the dialog may close between posting and running; widgets are not touched on the
        // worker.
        auto deliver = [&](std::function<void(SeriesView &)> work) {
            post_to_main(
                token,
                [weak, work = std::move(work)] {
                    auto view = weak.lock();
                    if (view && !view->closed)
                        work(*view);
                },
                true);
        };
        // Three outcomes: the episodes, the provider's own message from an XtreamError, or, when
        // anything else was thrown and guarded reports failure, the general text below.
        bool finished = guarded(G_LOG_DOMAIN, "series episodes", [&] {
            try {
                // Shared so that copying the std::function does not copy the list; the contents
                // are moved out once, on the main loop.
                auto episodes = std::make_shared<std::vector<Channel>>(
                    client->get_series_episodes(server, username, password, series_id));
                deliver([episodes](SeriesView &view) {
                    // Must come before build_episodes_page, which reads the list and hands out
                    // positions in it.
                    view.episodes = std::move(*episodes);
                    // The builder needs the shared pointer, and `work` receives only a reference,
                    // so the owner is fetched from the dialog's data.
                    auto self = *static_cast<std::shared_ptr<SeriesView> *>(
                        g_object_get_data(G_OBJECT(view.dialog), "orvalis-series-view"));
                    gtk_stack_add_named(view.stack, build_episodes_page(self), "episodes");
                    gtk_stack_set_visible_child_name(view.stack, "episodes");
                });
            } catch (const XtreamError &e) {
                deliver([message = std::string(e.what())](SeriesView &view) {
                    show_failure(view, message);
                });
            }
        });
        if (!finished)
            deliver([](SeriesView &view) {
                show_failure(view, _("No se pudieron cargar los episodios"));
            });
    }).detach();
}

} // namespace orvalis
