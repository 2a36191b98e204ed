// The player page: the picture, its overlays, the timeline with delayed seek
// commits, auto-hiding controls, full screen, volume and the entry's buttons.
#include <algorithm>
#include <cmath>

#include <adwaita.h>

#include "app/guide/guide_controller.h"
#include "app/player/idle_guard.h"
#include "app/player/playback_rules.h"
#include "app/player/player_support.h"
#include "app/player/player_widgets.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"
#include "base/timing.h"
#include "guide/guide_texts.h"
#include "player/trace.h"

namespace orvalis {

namespace {

using playback_rules::time_text;

// Name of the GtkSettings property that decides whether a primary click on a slider jumps to the
// pointer. _on_timeline_pressed reads, overrides and resets it, so the three calls must name the
// same property.
constexpr const char *WARPS_SLIDER = "gtk-primary-button-warps-slider";

// The button gets an empty popover at once, so later code can fetch it with
// gtk_menu_button_get_popover and fill it, as _build_top_bar does for the settings button.
GtkWidget *menu_button(const char *icon, const std::string &tooltip)
{
    GtkWidget *button = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(button), icon);
    gtk_widget_add_css_class(button, "circular-control");
    _set_tooltip(button, tooltip);
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(button), gtk_popover_new());
    return button;
}

GtkLabel *label(const std::string &text, std::initializer_list<const char *> classes)
{
    return GTK_LABEL(with_classes(gtk_label_new(text.c_str()), classes));
}

// The page size is 0 because a GtkAdjustment stops at upper minus page size; with 0 the slider can
// reach the upper bound itself. The page argument is the increment for larger steps.
GObjectPtr<GtkAdjustment> adjustment(double value, double lower, double upper, double step,
                                     double page)
{
    return adopt(gtk_adjustment_new(value, lower, upper, step, page, 0));
}

// One decimal for the trace messages, so 83.46 becomes "83.5". g_snprintf cuts text that does not
// fit the 16 bytes and still ends it with a null.
std::string fixed_digits(double value)
{
    char text[16];
    g_snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

// Microseconds of the monotonic clock as seconds, so 2500000 gives 2.5. Deadlines compared with it
// do not move when the wall clock is set. The seek code keeps 0 in its time fields to mean "not
// set".
double PlayerController::_now()
{
    return double(g_get_monotonic_time()) / 1e6;
}

// Runs before anything that touches _w. The adjustments come first because the bars built further
// down bind to them: the volume slider takes _w->volume when it is created.
void PlayerController::_build_page()
{
    _w = std::make_unique<Widgets>();
    Library &library = _window.library();
    // Level that toggle_mute restores when the slider stands at zero. The floor of 0.5 gives it
    // something audible to return to: a saved volume of 0 starts as 0.5, and 0.8 stays 0.8.
    _last_audible_volume = std::max(library.volume, 0.5);
    // The library keeps volume as a fraction and the slider works in whole percent, so 0.85
    // becomes 85. The range goes to 200, which _on_volume_changed turns back into a level of 2.0.
    _w->volume = adjustment(std::round(library.volume * 100), 0, 200, 1, 10);
    // Brightness is an offset around 0, while contrast and saturation are factors around 100
    // percent: a brightness of 0.05 becomes 5 and a contrast of 1.1 becomes 110.
    _w->brightness = adjustment(std::round(library.video_brightness * 100), -20, 20, 1, 5);
    _w->contrast = adjustment(std::round(library.video_contrast * 100), 80, 120, 1, 5);
    _w->saturation = adjustment(std::round(library.video_saturation * 100), 80, 120, 1, 5);
    _w->subtitle_size = adjustment(library.subtitle_size, 8, 60, 1, 4);

    _overlay = GTK_OVERLAY(with_classes(gtk_overlay_new(), {"player-page"}));
    _w->picture = GTK_PICTURE(with_classes(gtk_picture_new(), {"video-frame"}));
    GtkWidget *picture = GTK_WIDGET(_w->picture);
    gtk_widget_set_hexpand(picture, true);
    gtk_widget_set_vexpand(picture, true);
    gtk_picture_set_can_shrink(_w->picture, true);
    gtk_picture_set_content_fit(_w->picture, GTK_CONTENT_FIT_CONTAIN);
    GtkGesture *double_click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(double_click), GDK_BUTTON_PRIMARY);
    g_signal_connect(
        double_click, "pressed",
        G_CALLBACK(+[](GtkGesture *gesture, int presses, double, double, PlayerController *self) {
            // Only the second press of a series toggles. A single click does nothing here, and the
            // third press of a quick triple click does not switch back again.
            if (presses != 2)
                return;
            gtk_gesture_set_state(gesture, GTK_EVENT_SEQUENCE_CLAIMED);
            self->toggle_fullscreen();
        }),
        this);
    gtk_widget_add_controller(picture, GTK_EVENT_CONTROLLER(double_click));
    // Only the timing trace needs to know when the picture changes, so without timing the signal
    // is never connected and _on_picture_changed never runs.
    if (timing_enabled())
        g_signal_connect_swapped(
            picture, "notify::paintable", G_CALLBACK(+[](PlayerController *self) {
                guarded(G_LOG_DOMAIN, "picture", [self] { self->_on_picture_changed(); });
            }),
            this);
    gtk_overlay_set_child(_overlay, picture);

    // Overlays added later are drawn above earlier ones, so the two bars come after the loading
    // and error panels and stay on top where they overlap.
    gtk_overlay_add_overlay(_overlay, _build_loading_panel());
    gtk_overlay_add_overlay(_overlay, _build_error_panel());
    gtk_overlay_add_overlay(_overlay, _build_top_bar());
    gtk_overlay_add_overlay(_overlay, _build_bottom_bar());

    // Activity over the page wakes the controls.
    GtkEventController *motion = gtk_event_controller_motion_new();
    // Entering the page counts as movement whatever the coordinates are, hence the true; plain
    // motion has to pass the distance test in _on_pointer_motion.
    g_signal_connect(
        motion, "enter",
        G_CALLBACK(+[](GtkEventController *, double x, double y, PlayerController *self) {
            self->_on_pointer_motion(x, y, true);
        }),
        this);
    g_signal_connect(
        motion, "motion",
        G_CALLBACK(+[](GtkEventController *, double x, double y, PlayerController *self) {
            self->_on_pointer_motion(x, y, false);
        }),
        this);
    gtk_widget_add_controller(GTK_WIDGET(_overlay), motion);
    GtkGesture *press = gtk_gesture_click_new();
    // Button 0 accepts every mouse button. The capture phase lets the page see a press before the
    // widget under the pointer handles it, so pressing a button or the timeline also restarts the
    // hide timer.
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
    g_signal_connect(press, "pressed",
                     G_CALLBACK(+[](GtkGesture *, int, double, double, PlayerController *self) {
                         self->_show_player_controls();
                     }),
                     this);
    gtk_widget_add_controller(GTK_WIDGET(_overlay), GTK_EVENT_CONTROLLER(press));
    GtkEventController *scroll =
        gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
    g_signal_connect(
        scroll, "scroll",
        G_CALLBACK(+[](GtkEventController *, double, double, PlayerController *self) -> gboolean {
            self->_show_player_controls();
            // Returning false leaves the scroll event unhandled, so waking the controls does not
            // swallow it.
            return false;
        }),
        this);
    gtk_widget_add_controller(GTK_WIDGET(_overlay), scroll);

    // Connected after the adjustment got its starting value, so building the page does not run
    // _on_volume_changed, which would queue a settings write. That is why the icon is set by hand
    // below, once the bottom bar has made the volume button and slider.
    g_signal_connect_swapped(
        _w->volume.get(), "value-changed", G_CALLBACK(+[](PlayerController *self) {
            guarded(G_LOG_DOMAIN, "volume", [self] { self->_on_volume_changed(); });
        }),
        this);
    _update_volume_icon();
}

GtkWidget *PlayerController::_build_top_bar()
{
    GtkWidget *bar =
        with_classes(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(11)), {"player-topbar"});
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
    _w->top_bar = bar;

    _w->back_button = _icon_button("go-previous-symbolic", _("Volver (Escape)"));
    g_signal_connect_swapped(_w->back_button, "clicked",
                             G_CALLBACK(+[](PlayerController *self) { self->show_library(); }),
                             this);
    gtk_box_append(GTK_BOX(bar), _w->back_button);

    GtkWidget *titles = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(1));
    gtk_widget_set_hexpand(titles, true);
    gtk_widget_set_valign(titles, GTK_ALIGN_CENTER);
    _w->player_name = label(_("Canal"), {"player-channel"});
    _w->player_group = label(_("En vivo"), {"player-group"});
    _w->player_programme = label({}, {"player-programme"});
    _w->player_next = label({}, {"player-next"});
    // Ellipsizing lets a long title shrink to the room left over instead of pushing the buttons
    // out of the bar.
    for (GtkLabel *line :
         {_w->player_name, _w->player_group, _w->player_programme, _w->player_next}) {
        gtk_label_set_xalign(line, 0);
        gtk_label_set_ellipsize(line, PANGO_ELLIPSIZE_END);
        gtk_box_append(GTK_BOX(titles), GTK_WIDGET(line));
    }
    // Both guide lines start hidden and empty; _sync_guide shows each one only while it has text.
    gtk_widget_set_visible(GTK_WIDGET(_w->player_programme), false);
    gtk_widget_set_visible(GTK_WIDGET(_w->player_next), false);
    gtk_box_append(GTK_BOX(bar), titles);

    _w->schedule_button = _icon_button("x-office-calendar-symbolic", _("Programación del canal"));
    gtk_widget_set_visible(_w->schedule_button, false);
    g_signal_connect_swapped(
        _w->schedule_button, "clicked", G_CALLBACK(+[](PlayerController *self) {
            // The entry is looked up at the click, not when the handler is connected, so the
            // button follows whatever is playing by then and does nothing without an entry.
            guarded(G_LOG_DOMAIN, "channel schedule", [self] {
                if (self->_current_channel)
                    self->_window.guide().show_schedule(*self->_current_channel);
            });
        }),
        this);
    _w->audio_button = menu_button("audio-volume-high-symbolic", _("Pista de audio"));
    _w->subtitle_button = menu_button("media-view-subtitles-symbolic", _("Subtítulos"));
    gtk_widget_set_visible(_w->audio_button, false);
    gtk_widget_set_visible(_w->subtitle_button, false);
    _w->settings_button = menu_button("preferences-system-symbolic", _("Ajustes del reproductor"));
    // Fills the empty popover that menu_button made. _on_controls_timeout later looks at this same
    // popover to keep the bars visible while the panel is open.
    gtk_popover_set_child(gtk_menu_button_get_popover(GTK_MENU_BUTTON(_w->settings_button)),
                          _build_settings_panel());
    _w->download_button =
        _icon_button("folder-download-symbolic", _("Descargar para verlo sin conexión"));
    // A click leaves the keyboard focus where it was; the favourite button below does the same.
    gtk_widget_set_focus_on_click(_w->download_button, false);
    g_signal_connect_swapped(
        _w->download_button, "clicked", G_CALLBACK(+[](PlayerController *self) {
            guarded(G_LOG_DOMAIN, "download", [self] { self->_on_download_clicked(); });
        }),
        this);
    _w->favorite_button = _icon_button("non-starred-symbolic", _("Añadir a favoritos"));
    gtk_widget_set_focus_on_click(_w->favorite_button, false);
    g_signal_connect_swapped(
        _w->favorite_button, "clicked", G_CALLBACK(+[](PlayerController *self) {
            guarded(G_LOG_DOMAIN, "favorite", [self] { self->_on_favorite_clicked(); });
        }),
        this);
    _w->fullscreen_button = _icon_button("view-fullscreen-symbolic", _("Pantalla completa (F)"));
    g_signal_connect_swapped(_w->fullscreen_button, "clicked",
                             G_CALLBACK(+[](PlayerController *self) { self->toggle_fullscreen(); }),
                             this);
    for (GtkWidget *button :
         {_w->schedule_button, _w->audio_button, _w->subtitle_button, _w->settings_button,
          _w->download_button, _w->favorite_button, _w->fullscreen_button})
        gtk_box_append(GTK_BOX(bar), button);
    _watch_pointer(bar);
    return bar;
}

// The panel itself starts visible with its preparing text, while the issue detail, the copy button
// and the alternative button start hidden. The alternative button also has no label yet, so it
// needs one before it is shown.
GtkWidget *PlayerController::_build_loading_panel()
{
    GtkWidget *panel =
        with_classes(gtk_box_new(GTK_ORIENTATION_VERTICAL, px(10)), {"player-loading"});
    gtk_widget_set_halign(panel, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(panel, GTK_ALIGN_CENTER);
    _w->loading_panel = panel;
    _w->spinner = gtk_spinner_new();
    gtk_widget_set_size_request(_w->spinner, px(42), px(42));
    gtk_widget_set_halign(_w->spinner, GTK_ALIGN_CENTER);
    _w->player_buffer_status = label(_("Preparando reproducción…"), {"player-buffer-status"});
    gtk_label_set_justify(_w->player_buffer_status, GTK_JUSTIFY_CENTER);
    gtk_label_set_wrap(_w->player_buffer_status, true);
    _w->player_issue_detail = label({}, {"player-diagnostic-detail"});
    gtk_label_set_justify(_w->player_issue_detail, GTK_JUSTIFY_CENTER);
    gtk_label_set_wrap(_w->player_issue_detail, true);
    gtk_label_set_max_width_chars(_w->player_issue_detail, 62);
    // Selectable, so part of the diagnostic can be marked and copied by hand besides the copy
    // button.
    gtk_label_set_selectable(_w->player_issue_detail, true);
    gtk_widget_set_visible(GTK_WIDGET(_w->player_issue_detail), false);
    _w->player_issue_copy = gtk_button_new_with_label(_("Copiar diagnóstico").c_str());
    gtk_widget_add_css_class(_w->player_issue_copy, "flat");
    gtk_widget_set_halign(_w->player_issue_copy, GTK_ALIGN_CENTER);
    gtk_widget_set_visible(_w->player_issue_copy, false);
    g_signal_connect_swapped(_w->player_issue_copy, "clicked",
                             G_CALLBACK(+[](PlayerController *self) { self->_copy_diagnostic(); }),
                             this);
    _w->player_alternative_button =
        with_classes(gtk_button_new_with_label(""), {"suggested-action"});
    gtk_widget_set_halign(_w->player_alternative_button, GTK_ALIGN_CENTER);
    gtk_widget_set_visible(_w->player_alternative_button, false);
    g_signal_connect_swapped(_w->player_alternative_button, "clicked",
                             G_CALLBACK(+[](PlayerController *self) { self->_open_alternative(); }),
                             this);
    for (GtkWidget *child :
         {_w->spinner, GTK_WIDGET(_w->player_buffer_status), GTK_WIDGET(_w->player_issue_detail),
          _w->player_issue_copy, _w->player_alternative_button})
        gtk_box_append(GTK_BOX(panel), child);
    return panel;
}

// Starts hidden and holds only placeholder texts for the title and the advice; code and detail are
// empty. The four labels are kept in _w so they can be rewritten for each failure, while the two
// buttons never change and stay local.
GtkWidget *PlayerController::_build_error_panel()
{
    GtkWidget *panel = with_classes(gtk_box_new(GTK_ORIENTATION_VERTICAL, px(9)), {"player-error"});
    gtk_widget_set_halign(panel, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(panel, GTK_ALIGN_CENTER);
    gtk_widget_set_visible(panel, false);
    _w->error_panel = panel;
    _w->player_error_title = label(_("No se pudo reproducir la señal"), {"player-channel"});
    _w->player_error_text = label(_("Comprueba la conexión o la dirección del canal."), {"muted"});
    gtk_label_set_wrap(_w->player_error_text, true);
    gtk_label_set_max_width_chars(_w->player_error_text, 48);
    _w->player_error_code = label({}, {"player-diagnostic-code"});
    gtk_label_set_selectable(_w->player_error_code, true);
    _w->player_error_detail = label({}, {"player-diagnostic-detail"});
    gtk_label_set_wrap(_w->player_error_detail, true);
    gtk_label_set_max_width_chars(_w->player_error_detail, 58);
    gtk_label_set_selectable(_w->player_error_detail, true);
    for (GtkLabel *line : {_w->player_error_title, _w->player_error_text, _w->player_error_code,
                           _w->player_error_detail}) {
        gtk_label_set_justify(line, GTK_JUSTIFY_CENTER);
        gtk_widget_set_halign(GTK_WIDGET(line), GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(panel), GTK_WIDGET(line));
    }
    GtkWidget *copy = gtk_button_new_with_label(_("Copiar diagnóstico").c_str());
    gtk_widget_add_css_class(copy, "flat");
    gtk_widget_set_halign(copy, GTK_ALIGN_CENTER);
    g_signal_connect_swapped(copy, "clicked",
                             G_CALLBACK(+[](PlayerController *self) { self->_copy_diagnostic(); }),
                             this);
    GtkWidget *retry = with_classes(gtk_button_new_with_label(_("Intentar de nuevo").c_str()),
                                    {"suggested-action"});
    gtk_widget_set_halign(retry, GTK_ALIGN_CENTER);
    g_signal_connect_swapped(retry, "clicked",
                             G_CALLBACK(+[](PlayerController *self) { self->_retry(); }), this);
    gtk_box_append(GTK_BOX(panel), copy);
    gtk_box_append(GTK_BOX(panel), retry);
    return panel;
}

GtkWidget *PlayerController::_build_bottom_bar()
{
    GtkWidget *bar =
        with_classes(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(8)), {"player-bottombar"});
    gtk_widget_set_valign(bar, GTK_ALIGN_END);
    gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
    _w->bottom_bar = bar;

    _w->play_button = _icon_button("media-playback-pause-symbolic", _("Pausar (Espacio)"));
    gtk_widget_add_css_class(_w->play_button, "player-control");
    gtk_widget_set_valign(_w->play_button, GTK_ALIGN_CENTER);
    g_signal_connect_swapped(_w->play_button, "clicked",
                             G_CALLBACK(+[](PlayerController *self) { self->toggle_playback(); }),
                             this);

    _w->live_badge =
        with_classes(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(5)), {"player-live-status"});
    gtk_widget_set_valign(_w->live_badge, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(_w->live_badge), GTK_WIDGET(label("●", {"player-live-dot"})));
    gtk_box_append(GTK_BOX(_w->live_badge), GTK_WIDGET(label(_("EN VIVO"), {})));
    gtk_widget_set_visible(_w->live_badge, false);
    // Expands as the timeline does. With the timeline hidden it can take up the free width and
    // keep the volume controls at the right edge. It starts hidden because the timeline is shown
    // first.
    _w->spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(_w->spacer, true);
    gtk_widget_set_visible(_w->spacer, false);

    _w->position_label = label("0:00", {"player-time"});
    _w->duration_label = label("0:00", {"player-time"});
    // The range of 0 to 1 is only a start, since a scale needs an upper bound above its lower one;
    // _set_timeline replaces it with the real duration.
    _w->timeline = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 1);
    gtk_widget_add_css_class(_w->timeline, "player-progress");
    gtk_scale_set_draw_value(GTK_SCALE(_w->timeline), false);
    gtk_widget_set_hexpand(_w->timeline, true);
    // The scale draws no value, so assistive tools get a name and a spoken time here.
    // _set_timeline keeps the time current.
    gtk_accessible_update_property(GTK_ACCESSIBLE(_w->timeline), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Posición").c_str(), GTK_ACCESSIBLE_PROPERTY_VALUE_TEXT,
                                   "0:00", -1);
    // Fires for changes made by code as well as by the user. _on_timeline_value_changed tells them
    // apart by _updating_progress.
    g_signal_connect_swapped(_w->timeline, "value-changed", G_CALLBACK(+[](PlayerController *self) {
                                 guarded(G_LOG_DOMAIN, "timeline",
                                         [self] { self->_on_timeline_value_changed(); });
                             }),
                             this);
    GtkEventController *hover = gtk_event_controller_motion_new();
    gtk_event_controller_set_propagation_phase(hover, GTK_PHASE_CAPTURE);
    g_signal_connect(hover, "enter",
                     G_CALLBACK(+[](GtkEventController *, double x, double,
                                    PlayerController *self) { self->_timeline_hover(x); }),
                     this);
    g_signal_connect(hover, "motion",
                     G_CALLBACK(+[](GtkEventController *, double x, double,
                                    PlayerController *self) { self->_timeline_hover(x); }),
                     this);
    g_signal_connect_swapped(hover, "leave",
                             G_CALLBACK(+[](PlayerController *self) { self->_on_timeline_left(); }),
                             this);
    gtk_widget_add_controller(_w->timeline, hover);
    GtkGesture *click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
    // In the capture phase this gesture sees the press before the scale's own one. The pressed
    // flag and the warp setting are therefore in place when GtkRange moves the thumb, and the
    // first value change already counts as part of a press.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
    g_signal_connect(click, "pressed",
                     G_CALLBACK(+[](GtkGesture *, int, double, double, PlayerController *self) {
                         self->_on_timeline_pressed();
                     }),
                     this);
    g_signal_connect(click, "released",
                     G_CALLBACK(+[](GtkGesture *, int, double x, double, PlayerController *self) {
                         self->_on_timeline_released(x);
                     }),
                     this);
    // A press can end without "released", for instance when another gesture claims it, so the
    // cancel path has to clear the pressed flag too.
    g_signal_connect(click, "cancel",
                     G_CALLBACK(+[](GtkGesture *, GdkEventSequence *, PlayerController *self) {
                         self->_on_timeline_cancelled();
                     }),
                     this);
    gtk_widget_add_controller(_w->timeline, GTK_EVENT_CONTROLLER(click));

    GtkWidget *divider =
        with_classes(gtk_separator_new(GTK_ORIENTATION_VERTICAL), {"player-divider"});
    _w->volume_button = _icon_button("audio-volume-high-symbolic", _("Silenciar (M)"));
    gtk_widget_add_css_class(_w->volume_button, "player-control");
    gtk_widget_set_valign(_w->volume_button, GTK_ALIGN_CENTER);
    g_signal_connect_swapped(_w->volume_button, "clicked",
                             G_CALLBACK(+[](PlayerController *self) { self->toggle_mute(); }),
                             this);
    _w->volume_slider = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, _w->volume.get());
    gtk_widget_add_css_class(_w->volume_slider, "player-volume");
    gtk_scale_set_draw_value(GTK_SCALE(_w->volume_slider), false);
    gtk_widget_set_size_request(_w->volume_slider, px(92), -1);
    _set_tooltip(_w->volume_slider, _("Volumen"));

    for (GtkWidget *child :
         {_w->play_button, _w->live_badge, _w->spacer, GTK_WIDGET(_w->position_label), _w->timeline,
          GTK_WIDGET(_w->duration_label), divider, _w->volume_button, _w->volume_slider})
        gtk_box_append(GTK_BOX(bar), child);
    _watch_pointer(bar);
    return bar;
}

// The controller has no handlers: it only tracks the pointer, and _on_controls_timeout asks it
// whether the pointer is over the bar. The bar owns it once added, so the list holds plain
// pointers that are valid only as long as the bar lives.
void PlayerController::_watch_pointer(GtkWidget *bar)
{
    GtkEventController *watcher = gtk_event_controller_motion_new();
    gtk_widget_add_controller(bar, watcher);
    _control_pointer_watchers.push_back(watcher);
}

void PlayerController::install()
{
    GtkWindow *window = _window.gobj();
    GtkEventController *keys = gtk_event_controller_key_new();
    // The window sees keys in the capture phase before the focused widget. Without it, Space on a
    // focused button would press that button instead of pausing playback.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed",
                     G_CALLBACK(+[](GtkEventControllerKey *, guint keyval, guint, GdkModifierType,
                                    PlayerController *self) -> gboolean {
                         // If the handler fails, guarded yields no value and the key counts as
                         // unhandled, so it still reaches the focused widget.
                         return guarded(G_LOG_DOMAIN, "player keys",
                                        [&] { return self->_on_key_pressed(keyval); })
                             .value_or(false);
                     }),
                     this);
    gtk_widget_add_controller(GTK_WIDGET(window), keys);
    g_signal_connect_swapped(window, "notify::fullscreened",
                             G_CALLBACK(+[](PlayerController *self) {
                                 // The signal belongs to the window, not to the page, so it can
                                 // still arrive once the controller is disposed.
                                 if (!self->_disposed)
                                     self->_on_fullscreen_changed();
                             }),
                             this);
}

// True only while the stack shows this page. Before the page is added the parent is null, which
// GTK_IS_STACK rejects, and g_strcmp0 accepts a null name when the stack shows nothing.
bool PlayerController::on_player_page() const
{
    GtkWidget *stack = gtk_widget_get_parent(widget());
    if (!GTK_IS_STACK(stack))
        return false;
    const char *page = gtk_stack_get_visible_child_name(GTK_STACK(stack));
    return g_strcmp0(page, "player") == 0;
}

bool PlayerController::_on_key_pressed(guint keyval)
{
    if (_disposed || !on_player_page())
        return false;
    // Any key wakes the controls, even one that is then left to other widgets.
    _show_player_controls();
    if (keyval != GDK_KEY_space)
        return false;
    GtkWidget *focus = gtk_root_get_focus(GTK_ROOT(_window.gobj()));
    // In a text field Space has to type a space, so it is left alone whenever the focus is on an
    // editable widget.
    if (focus && GTK_IS_EDITABLE(focus))
        return false;
    toggle_playback();
    return true;
}

// Progress tick ------------------------------------------------------------

bool PlayerController::_update_player_progress()
{
    // The return value steers the timer: false ends the tick for good, true asks for the next one.
    // Every other exit returns true, so playback that is only paused or reconnecting keeps its
    // tick.
    if (_disposed)
        return false;
    // Runs before the page check below, so that leaving the player page also lets the screen sleep
    // again.
    _sync_idle_guard();
    // While a reconnect is scheduled the engine's position says nothing useful, so the page keeps
    // the last one it showed.
    if (!on_player_page() || _recovery_source || !_engine)
        return true;
    auto [position, duration] = _engine->position();
    // The engine gets the position for live entries too; the timeline, resume and saving steps
    // below are for the rest only.
    _engine->observe_progress(position);
    if (_is_live())
        return true;
    // Keeps the last known duration when the engine briefly reports none, so hover previews and
    // seek_to still have an upper bound.
    if (duration > 0)
        _player_duration_seconds = duration;
    // Asked only until there is an answer: once _current_seekable holds a value, true or false,
    // the engine is not queried again for this entry.
    if (_is_on_demand() && _engine->ready() && duration > 0 && !_current_seekable)
        _current_seekable = _engine->seekable();
    double now = _now();
    if (_resume_position > 0)
        _resume_step(now);
    // Picks up a target that has neither been sent nor has a timer, as when _commit_seek returned
    // early for want of an engine. A refused seek that is being retried holds a timer and is not
    // touched.
    if (_seek_target && _seek_committed_at <= 0 && !_seek_commit_source) {
        trace("salto huérfano a " + fixed_digits(*_seek_target) + ": agendando");
        _schedule_seek_commit();
    }
    // Right after a seek the engine may still report the old position. The rule chooses between
    // that and the target so the thumb does not jump back; when it no longer reports the seek as
    // pending, the target is dropped and the engine's position counts again.
    auto shown =
        playback_rules::seek_display_position(position, _seek_target, _seek_committed_at, now);
    if (!shown.pending) {
        _seek_target.reset();
        _seek_committed_at = 0;
    }
    _player_display_position_seconds = shown.position;
    _set_timeline(shown.position, duration);
    _save_progress_step();
    return true;
}

void PlayerController::_set_timeline(double position, double duration)
{
    // An unknown duration of 0 would give an empty range, so the upper bound is at least 1. With
    // position 75 and duration 60 the thumb stops at 60, while the label still reads the time for
    // 75.
    double upper = std::max(1.0, duration);
    // Marks the changes below as the program's own. Both range calls can emit "value-changed", and
    // without the flag each tick would look like a user seek and start one.
    _updating_progress = true;
    GtkRange *range = GTK_RANGE(_w->timeline);
    gtk_range_set_range(range, 0, upper);
    gtk_range_set_value(range, std::min(position, upper));
    _updating_progress = false;
    // While the pointer hovers over the timeline the label shows the previewed time, and a tick
    // must not overwrite it.
    if (!_timeline_hover_position)
        gtk_label_set_text(_w->position_label, time_text(position).c_str());
    gtk_label_set_text(_w->duration_label, time_text(duration).c_str());
    std::string value =
        format(format(_("{position} de {duration}"), "position", time_text(position)), "duration",
               time_text(duration));
    gtk_accessible_update_property(GTK_ACCESSIBLE(_w->timeline), GTK_ACCESSIBLE_PROPERTY_VALUE_TEXT,
                                   value.c_str(), -1);
}

void PlayerController::_reset_player_progress()
{
    // The pending seek and the hover preview go first. A leftover timer would seek in the next
    // entry, and a leftover preview would keep _set_timeline from setting the position label back
    // to zero.
    _cancel_pending_seek();
    _timeline_hover_position.reset();
    _timeline_pointer_pressed = false;
    _player_duration_seconds = 0;
    _player_display_position_seconds = 0;
    _set_timeline(0, 0);
}

// Seeking --------------------------------------------------------------------

void PlayerController::_on_timeline_value_changed()
{
    if (_updating_progress || !_current_channel || _is_live())
        return;
    double target = gtk_range_get_value(GTK_RANGE(_w->timeline));
    // A seek by the user replaces the saved position, so the pending resume is dropped; otherwise
    // _resume_step would still run on the next tick.
    _resume_position = 0;
    _resume_deadline = 0;
    // A new target gets its own full retry period, and the zero commit time below marks it as not
    // yet sent to the engine.
    _seek_retry_deadline = 0;
    _seek_target = target;
    _seek_committed_at = 0;
    _player_display_position_seconds = target;
    gtk_label_set_text(_w->position_label, time_text(target).c_str());
    remove_source(_seek_commit_source);
    trace("slider → " + fixed_digits(target) +
          "s · pulsado=" + trace_flag(_timeline_pointer_pressed));
    // Every change restarts the delay, so a drag across many values ends in one seek to the last
    // of them.
    _schedule_seek_commit();
}

void PlayerController::_schedule_seek_commit()
{
    // While the button is held the delay is longer, so short pauses in a drag do not seek. With
    // moves at 0, 100 and 200 ms the seek is due at 550 ms; a release at 300 ms reschedules it
    // with the short delay, for 460 ms.
    int delay = _timeline_pointer_pressed ? SEEK_DRAG_COMMIT_DELAY_MS : SEEK_COMMIT_DELAY_MS;
    remove_source(_seek_commit_source);
    _seek_commit_source = timeout_once(delay, [this] {
        // The id is cleared first because this source ends after the callback, and _commit_seek
        // may store the id of a retry in the same field.
        _seek_commit_source = 0;
        _commit_seek();
    });
    if (_seek_target)
        trace("salto agendado a " + fixed_digits(*_seek_target) + " en " + std::to_string(delay) +
              " ms");
}

void PlayerController::_commit_seek()
{
    if (!_seek_target || !_engine)
        return;
    trace("confirmando salto a " + fixed_digits(*_seek_target) + "s");
    // Once the engine accepts, the target stays set and the commit time is noted;
    // _update_player_progress uses both until the position has settled.
    if (_engine->seek(*_seek_target)) {
        _seek_retry_deadline = 0;
        _seek_committed_at = _now();
        _changed_for_mpris();
        return;
    }
    // The engine may refuse while it is still preparing. The first refusal starts an 8 second
    // period and each later one tries again after 300 ms: a first refusal at 100.0 s allows
    // retries until 108.0 s. Only then is the target dropped and the user told.
    double now = _now();
    if (_seek_retry_deadline <= 0)
        _seek_retry_deadline = now + SEEK_PREPARE_TIMEOUT_SECONDS;
    if (now < _seek_retry_deadline) {
        _seek_commit_source = timeout_once(SEEK_RETRY_DELAY_MS, [this] {
            _seek_commit_source = 0;
            _commit_seek();
        });
        return;
    }
    _seek_retry_deadline = 0;
    _seek_target.reset();
    _seek_committed_at = 0;
    _window.toast(_("Este medio no permite adelantar o retroceder."), 5);
}

// Drops the timer, the target and the trace's release time, so none of them can act on another
// entry. A seek the engine has already accepted is not undone.
void PlayerController::_cancel_pending_seek()
{
    remove_source(_seek_commit_source);
    _seek_released_ns = -1;
    _seek_target.reset();
    _seek_committed_at = 0;
    _seek_retry_deadline = 0;
}

bool PlayerController::seek_to(double seconds)
{
    if (!_current_channel || _is_live() || !seekable_now())
        return false;
    double upper = std::max(1.0, _player_duration_seconds);
    // Goes through the timeline so that the page shows it like a user seek.
    gtk_range_set_range(GTK_RANGE(_w->timeline), 0, upper);
    // _updating_progress is deliberately not set, so the change runs _on_timeline_value_changed
    // and is delayed, shown and retried like a drag. True therefore means the request was taken,
    // not that the seek is done. With a duration of 60, a request for 90 becomes 60.
    gtk_range_set_value(GTK_RANGE(_w->timeline), std::clamp(seconds, 0.0, upper));
    return true;
}

// Pointer on the timeline ------------------------------------------------------

void PlayerController::_timeline_hover(double x)
{
    // During a press the label shows the drag target, which a preview must not replace.
    if (_timeline_pointer_pressed || !_current_channel || _is_live() ||
        !gtk_widget_get_visible(_w->timeline))
        return;
    // Without a duration a pointer position stands for no time, so any earlier preview is
    // withdrawn.
    if (_player_duration_seconds <= 0) {
        _clear_timeline_hover();
        return;
    }
    GdkRectangle rect;
    gtk_range_get_range_rect(GTK_RANGE(_w->timeline), &rect);
    // At least 1, so a timeline that has no width yet does not divide by zero.
    double width = std::max(1, rect.width);
    // The trough may not start at the widget's edge, so its offset is taken off first. With a
    // trough at 10, 200 wide, a pointer at 60 gives 0.25, which in 1200 s previews 300 s. Points
    // outside the trough clamp to either end.
    double fraction = std::clamp((x - rect.x) / width, 0.0, 1.0);
    double lower = gtk_adjustment_get_lower(gtk_range_get_adjustment(GTK_RANGE(_w->timeline)));
    double preview = lower + fraction * std::max(0.0, _player_duration_seconds - lower);
    _timeline_hover_position = preview;
    gtk_label_set_text(_w->position_label, time_text(preview).c_str());
    _show_player_controls();
}

void PlayerController::_clear_timeline_hover()
{
    _timeline_hover_position.reset();
    // An unfinished seek wins over the last shown position, so the label agrees with where the
    // thumb was put.
    double shown = _seek_target ? *_seek_target : _player_display_position_seconds;
    gtk_label_set_text(_w->position_label, time_text(shown).c_str());
}

void PlayerController::_on_timeline_pressed()
{
    // A press jumps to the pointer even where the system asks GtkRange to
    // step by pages; only this press is changed.
    GtkSettings *settings = gtk_widget_get_settings(_w->timeline);
    // Stays true when there are no settings to read, and then nothing is overridden.
    gboolean warps = true;
    if (settings)
        g_object_get(settings, WARPS_SLIDER, &warps, nullptr);
    if (settings && !warps) {
        g_object_set(settings, WARPS_SLIDER, true, nullptr);
        // The setting has to last until GtkRange has handled this press, so it is reset from an
        // idle callback, which runs after the waiting events. The callback owns a reference to the
        // settings, released when the source is destroyed.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                gtk_settings_reset_property(GTK_SETTINGS(data), WARPS_SLIDER);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(settings), g_object_unref);
    }
    _timeline_pointer_pressed = true;
    trace("timeline: pulsado");
    // A seek still waiting from before would fire under the pressed pointer, so its timer is
    // stopped; its target is kept and a release schedules it again.
    remove_source(_seek_commit_source);
    _clear_timeline_hover();
}

void PlayerController::_on_timeline_released(double x)
{
    // Cleared first: _schedule_seek_commit then picks the short delay, and _timeline_hover, which
    // ignores a pressed pointer, can show the preview again.
    _timeline_pointer_pressed = false;
    trace("timeline: soltado · destino=" + (_seek_target ? fixed_digits(*_seek_target) : "None"));
    if (_seek_target) {
        _schedule_seek_commit();
        // Starts the timing trace for this seek. The cleared mark is reset so that the old
        // picture, still on screen, is not taken for the new one.
        if (timing_enabled()) {
            _seek_released_ns = timing_now_ns();
            _seek_picture_cleared = false;
        }
    }
    _timeline_hover(x);
}

// The timing trace: a seek clears the picture and its first frame at the new
// position brings it back.
void PlayerController::_on_picture_changed()
{
    // A negative time means no release is being measured.
    if (_seek_released_ns < 0)
        return;
    if (!gtk_picture_get_paintable(_w->picture)) {
        _seek_picture_cleared = true;
        return;
    }
    // A new picture counts only after the old one was cleared. The exchange sets the time back to
    // -1, so each release is reported once, in milliseconds.
    if (_seek_picture_cleared)
        report_timing("player-page-seek-picture",
                      double(timing_now_ns() - std::exchange(_seek_released_ns, -1)) / 1e6);
}

void PlayerController::_on_timeline_cancelled()
{
    trace(std::string("timeline: gesto cancelado · pulsado=") +
          trace_flag(_timeline_pointer_pressed));
    // A flag left set would keep the controls from ever hiding and block the hover preview, so a
    // cancelled press ends like a release and its target is still sent.
    if (_timeline_pointer_pressed) {
        _timeline_pointer_pressed = false;
        if (_seek_target)
            _schedule_seek_commit();
    }
}

void PlayerController::_on_timeline_left()
{
    if (_timeline_pointer_pressed) {
        trace("timeline: el puntero salió con el botón pulsado");
        _timeline_pointer_pressed = false;
        // Leaving with the button held ends the press. Only a target not yet sent is scheduled, so
        // a seek the engine has already accepted is not repeated.
        if (_seek_target && _seek_committed_at <= 0)
            _schedule_seek_commit();
    }
    _timeline_pointer_pressed = false;
    _clear_timeline_hover();
}

// Controls -----------------------------------------------------------------------

void PlayerController::_show_player_controls()
{
    if (_disposed || !on_player_page())
        return;
    _set_player_controls_hidden(false);
    // Each sign of activity replaces the timer, so the controls hide 3 seconds after the last one,
    // not after the first.
    remove_source(_player_controls_timeout);
    _player_controls_timeout = timeout_once(PLAYER_CONTROLS_HIDE_SECONDS * 1000, [this] {
        _player_controls_timeout = 0;
        _on_controls_timeout();
    });
}

void PlayerController::_on_controls_timeout()
{
    if (!on_player_page())
        return;
    // The controls stay while the timeline is pressed, the pointer rests on a bar or a menu is
    // open. A resting pointer sends no events to restart the timer, so these states have to be
    // asked for.
    bool busy = _timeline_pointer_pressed;
    for (GtkEventController *watcher : _control_pointer_watchers)
        busy = busy ||
               gtk_event_controller_motion_contains_pointer(GTK_EVENT_CONTROLLER_MOTION(watcher));
    for (GtkWidget *button : {_w->audio_button, _w->subtitle_button, _w->settings_button}) {
        GtkPopover *popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(button));
        busy = busy || (popover && gtk_widget_get_visible(GTK_WIDGET(popover)));
    }
    if (busy) {
        // Checks again every second while something is in use. Off the player page no new timer is
        // set; the next _show_player_controls there starts one.
        _player_controls_timeout = timeout_once(1000, [this] {
            _player_controls_timeout = 0;
            _on_controls_timeout();
        });
        return;
    }
    _set_player_controls_hidden(true);
}

void PlayerController::_cancel_player_controls_timeout()
{
    remove_source(_player_controls_timeout);
}

void PlayerController::_set_player_controls_hidden(bool hidden)
{
    if (hidden == _player_controls_hidden)
        return;
    _player_controls_hidden = hidden;
    trace(std::string("controles ") + (hidden ? "ocultos" : "visibles"));
    for (GtkWidget *bar : {_w->top_bar, _w->bottom_bar}) {
        // The bars turn transparent instead of being hidden, which keeps their size and place. As
        // they then still cover the picture, they also stop taking input, so a double click there
        // reaches the picture.
        gtk_widget_set_opacity(bar, hidden ? 0 : 1);
        gtk_widget_set_can_target(bar, !hidden);
    }
    if (hidden) {
        // The preview goes with the controls, or the label would still hold the hovered time when
        // they come back.
        _clear_timeline_hover();
        gtk_widget_set_cursor_from_name(widget(), "none");
    } else {
        gtk_widget_set_cursor(widget(), nullptr);
    }
}

void PlayerController::_on_pointer_motion(double x, double y, bool entering)
{
    // A hidden cursor still sends motion events of no distance.
    bool moved = entering || !_last_player_pointer ||
                 std::abs(x - _last_player_pointer->first) >= 0.5 ||
                 std::abs(y - _last_player_pointer->second) >= 0.5;
    // Stored for every event, so the half pixel is measured from the previous event: a step from
    // 100.0 to 100.3 does not wake the controls, one from 100.0 to 100.6 does.
    _last_player_pointer = std::pair{x, y};
    if (moved)
        _show_player_controls();
}

// Only asks the window for the change. The icon, the tooltip and the header bar follow in
// _on_fullscreen_changed, so they are also right when the change comes from the desktop.
void PlayerController::toggle_fullscreen()
{
    GtkWindow *window = _window.gobj();
    if (gtk_window_is_fullscreen(window))
        gtk_window_unfullscreen(window);
    else
        gtk_window_fullscreen(window);
}

void PlayerController::_on_fullscreen_changed()
{
    bool fullscreen = gtk_window_is_fullscreen(_window.gobj());
    // Hides the surrounding window's header bars in full screen; a page that is not inside a
    // toolbar view simply skips this.
    GtkWidget *toolbar = gtk_widget_get_ancestor(widget(), ADW_TYPE_TOOLBAR_VIEW);
    if (toolbar)
        adw_toolbar_view_set_reveal_top_bars(ADW_TOOLBAR_VIEW(toolbar), !fullscreen);
    gtk_button_set_icon_name(GTK_BUTTON(_w->fullscreen_button),
                             fullscreen ? "view-restore-symbolic" : "view-fullscreen-symbolic");
    _set_tooltip(_w->fullscreen_button,
                 fullscreen ? _("Salir de pantalla completa (F)") : _("Pantalla completa (F)"));
    _show_player_controls();
}

// Playback, volume ---------------------------------------------------------------

void PlayerController::_set_play_button(bool playing)
{
    // The button shows what a click will do, not the current state: the pause icon while playing.
    gtk_button_set_icon_name(GTK_BUTTON(_w->play_button), playing
                                                              ? "media-playback-pause-symbolic"
                                                              : "media-playback-start-symbolic");
    _set_tooltip(_w->play_button, playing ? _("Pausar (Espacio)") : _("Reproducir (Espacio)"));
}

void PlayerController::toggle_playback()
{
    if (!on_player_page() || !_engine)
        return;
    // The button takes the state that toggle returns. The idle guard and the media controls are
    // updated at once instead of waiting for the next tick.
    _set_play_button(_engine->toggle());
    _sync_idle_guard();
    _changed_for_mpris();
}

void PlayerController::set_playing(bool playing)
{
    // The comparison makes a repeated request harmless, as a second "play" would otherwise pause.
    // Going through toggle_playback also means that nothing happens away from the player page.
    if (_engine && _engine->playing() != playing)
        toggle_playback();
}

void PlayerController::_sync_idle_guard()
{
    if (_idle_guard)
        _idle_guard->sync(on_player_page() && _engine && _engine->playing());
}

void PlayerController::_on_volume_changed()
{
    Library &library = _window.library();
    // Percent back to the library's fraction: 150 becomes 1.5.
    double level = std::clamp(gtk_adjustment_get_value(_w->volume.get()) / 100, 0.0, 2.0);
    library.volume = level;
    // Zero is not remembered, so toggle_mute always has an audible level to go back to.
    if (level > 0)
        _last_audible_volume = level;
    // Moving the slider also ends a mute, both here and in the engine; otherwise the new level
    // would stay silent.
    _muted = false;
    if (_engine) {
        _engine->set_muted(false);
        _engine->set_volume(level);
    }
    _update_volume_icon();
    _queue_settings_save();
}

void PlayerController::toggle_mute()
{
    // With the slider at zero there is nothing to mute, so the button restores the last audible
    // level: 0.7 sets the slider to 70. That runs _on_volume_changed, which updates the engine,
    // the icon and the saved settings, so nothing more is done here.
    if (!_muted && _window.library().volume <= 0) {
        gtk_adjustment_set_value(_w->volume.get(), _last_audible_volume * 100);
        return;
    }
    // Muting leaves library.volume and the slider as they are, so unmuting returns to the same
    // level and no settings write is queued.
    _muted = !_muted;
    if (_engine)
        _engine->set_muted(_muted);
    _update_volume_icon();
}

void PlayerController::_update_volume_icon()
{
    // The icon treats a mute as volume 0, while the slider's tooltip keeps the real level, so 0.85
    // still reads 85 percent when muted.
    double volume = _window.library().volume;
    gtk_button_set_icon_name(GTK_BUTTON(_w->volume_button),
                             playback_rules::volume_icon(_muted ? 0 : volume));
    std::string percent = std::to_string(std::lround(volume * 100));
    _set_tooltip(_w->volume_button,
                 _muted ? _("Activar sonido (M)")
                        : format(_("Silenciar · {percent}% (M)"), "percent", percent));
    _set_tooltip(_w->volume_slider, format(_("Volumen: {percent}%"), "percent", percent));
}

void PlayerController::_queue_settings_save()
{
    // Each change restarts the 400 ms timer, so dragging a slider writes the state once, after the
    // last move.
    remove_source(_player_settings_save_source);
    _player_settings_save_source = timeout_once(SETTINGS_SAVE_MS, [this] {
        _player_settings_save_source = 0;
        _write_state();
    });
}

void PlayerController::_flush_settings_save()
{
    // A timer id of 0 means nothing is waiting, so no write takes place. Otherwise the timer is
    // removed first, so the same change is not written twice.
    if (!_player_settings_save_source)
        return;
    remove_source(_player_settings_save_source);
    _write_state();
}

// Favourite and download ------------------------------------------------------

void PlayerController::_sync_favorite_button()
{
    // An episode gets no favourite button, and neither does a page without an entry.
    bool episode = _current_channel && _current_channel->content_type == "episode";
    gtk_widget_set_visible(_w->favorite_button, _current_channel && !episode);
    bool favorite = _current_channel && _current_channel->favorite;
    gtk_button_set_icon_name(GTK_BUTTON(_w->favorite_button),
                             favorite ? "starred-symbolic" : "non-starred-symbolic");
    _set_tooltip(_w->favorite_button,
                 favorite ? _("Eliminar de favoritos") : _("Añadir a favoritos"));
}

void PlayerController::_sync_download_button()
{
    GtkWidget *button = _w->download_button;
    const auto &entry = _current_channel;
    bool on_demand = entry && (entry->content_type == "movie" || entry->content_type == "episode");
    auto states = _window.download_states();
    // Stays empty when the entry is not among the downloads, which leaves the button on offer.
    std::string state;
    if (entry) {
        auto found = states.find(entry->id());
        if (found != states.end())
            state = found->second;
    }
    // Offered only for films and episodes that are neither downloaded already nor playing from a
    // file. A queued, running or paused download keeps the button visible but greyed out, with a
    // tooltip saying why; any other state can be queued again.
    gtk_widget_set_visible(button, on_demand && !_playing_from_file && state != "done");
    bool listed = state == "queued" || state == "running" || state == "paused";
    _set_tooltip(button, listed ? _("Ya está en la lista de descargas")
                                : _("Descargar para verlo sin conexión"));
    // Until the downloads page exists nothing can be queued.
    gtk_widget_set_sensitive(button, !listed && _window.can_download());
}

void PlayerController::_on_favorite_clicked()
{
    if (!_current_channel)
        return;
    bool favorite = _window.library().toggle_favorite(_current_channel->id());
    // _current_channel holds its own Channel, so changing the library does not reach it, and
    // _sync_favorite_button reads this copy.
    _current_channel->favorite = favorite;
    _sync_favorite_button();
    _window.toast(favorite ? _("Añadido a favoritos") : _("Eliminado de favoritos"), 3);
}

void PlayerController::_on_download_clicked()
{
    // Checked again at the click, since the entry or the ability to download may have changed
    // after the button was last drawn.
    if (!_current_channel || !_window.can_download())
        return;
    _window.queue_download(*_current_channel, nullptr, _current_parent_title);
    _sync_download_button();
}

} // namespace orvalis

namespace orvalis {

void PlayerController::on_guide_changed()
{
    if (!_disposed)
        _sync_guide();
}

void PlayerController::_sync_guide()
{
    std::optional<NowAndNext> guide;
    bool has_guide = false;
    // For anything but a live channel the guide is not asked, so the empty texts below clear and
    // hide the lines a previous channel left behind.
    if (_current_channel && _is_live()) {
        GuideController &guides = _window.guide();
        has_guide = guides.has_guide(*_current_channel);
        guide = guides.now_and_next(*_current_channel);
    }
    std::string programme, next;
    // A channel can have a guide with nothing on right now, so each line depends on its own data,
    // while the schedule button needs only has_guide.
    if (guide && guide->now)
        programme = guide_slot_times(*guide->now) + "  " + guide->now->title;
    if (guide && !guide->next.empty())
        next = guide_up_next(guide->next.front());
    gtk_label_set_text(_w->player_programme, programme.c_str());
    gtk_label_set_text(_w->player_next, next.c_str());
    gtk_widget_set_visible(GTK_WIDGET(_w->player_programme), !programme.empty());
    gtk_widget_set_visible(GTK_WIDGET(_w->player_next), !next.empty());
    gtk_widget_set_visible(_w->schedule_button, has_guide);
}

} // namespace orvalis
