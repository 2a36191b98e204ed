// The track menus of the top bar and the player settings panel.
#include <cmath>
#include <functional>

#include "app/player/playback_rules.h"
#include "app/player/player_support.h"
#include "app/player/player_widgets.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"

namespace orvalis {

namespace {

// Aligned to the start because the vertical panel gives the label its full width, in which GTK
// would centre the text.
GtkWidget *section(const std::string &text)
{
    GtkWidget *label = with_classes(gtk_label_new(text.c_str()), {"player-settings-section"});
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

GtkWidget *note(const std::string &text)
{
    GtkWidget *label = with_classes(gtk_label_new(text.c_str()), {"player-settings-note"});
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_wrap(GTK_LABEL(label), true);
    // Wrapping alone leaves the natural width at the length of the whole sentence; the cap of 36
    // characters keeps a long note from widening the panel.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 36);
    return label;
}

// A named scale on `adjustment` whose value text follows every change.
GtkWidget *setting_row(const std::string &name, GtkAdjustment *adjustment, double mark,
                       std::string (*value_text)(double))
{
    GtkWidget *row = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(1));
    GtkWidget *header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(8));
    GtkWidget *title = with_classes(gtk_label_new(name.c_str()), {"player-setting-name"});
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_widget_set_hexpand(title, true);
    GtkWidget *value = with_classes(gtk_label_new(nullptr), {"player-setting-value"});
    gtk_box_append(GTK_BOX(header), title);
    gtk_box_append(GTK_BOX(header), value);
    // The scale takes its range and value from the adjustment, so other controls on the same
    // adjustment move with it, and the value label follows whichever of them was used.
    GtkWidget *scale = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, adjustment);
    gtk_widget_add_css_class(scale, "player-setting-scale");
    // The header already shows the formatted value, so the scale's own number is turned off.
    gtk_scale_set_draw_value(GTK_SCALE(scale), false);
    gtk_widget_set_hexpand(scale, true);
    gtk_scale_add_mark(GTK_SCALE(scale), mark, GTK_POS_BOTTOM, nullptr);
    // The visible name is a separate label, so the scale needs its own accessible name. The -1
    // ends the variable argument list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(scale), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   name.c_str(), -1);
    gtk_box_append(GTK_BOX(row), header);
    gtk_box_append(GTK_BOX(row), scale);

    // Disconnected when the label goes; the adjustment may outlive it.
    g_object_set_data(G_OBJECT(value), "orvalis-value-text",
                      reinterpret_cast<gpointer>(value_text));
    // The unary plus turns the lambda into a plain function pointer, as a GLib callback must be.
    // It therefore cannot capture `value_text`, which is why the formatter travels as data on the
    // label and has to be stored before the first update.
    auto update = +[](GtkAdjustment *adjustment, GtkLabel *label) {
        auto text = reinterpret_cast<std::string (*)(double)>(
            g_object_get_data(G_OBJECT(label), "orvalis-value-text"));
        gtk_label_set_text(label, text(gtk_adjustment_get_value(adjustment)).c_str());
    };
    // value-changed fires only on a change, so this first call fills the label with the current
    // value; without it the text would stay blank until the slider moved.
    update(adjustment, GTK_LABEL(value));
    g_signal_connect_object(adjustment, "value-changed", G_CALLBACK(update), value,
                            G_CONNECT_DEFAULT);
    return row;
}

// Rounds to the nearest whole number, halves away from zero: 99.5 gives "100%" and 99.4 gives
// "99%".
std::string percent_text(double value)
{
    return std::to_string(std::lround(value)) + "%";
}

std::string signed_text(double value)
{
    // The sign is chosen after rounding, so 0.4 shows as "0" and not "+0". 4.6 gives "+5", and
    // -12.4 gives "-12" with the minus from to_string.
    long rounded = std::lround(value);
    return (rounded > 0 ? "+" : "") + std::to_string(rounded);
}

std::string points_text(double value)
{
    return std::to_string(std::lround(value)) + " pt";
}

GtkWidget *separator()
{
    return gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
}

} // namespace

// Builds the panel from top to bottom, then connects the handlers that apply and save each change.
// Call it once per set of adjustments: they live in `_w` and outlast the panel, so a second call
// would connect the picture and subtitle handlers again and run them twice per change. The
// handlers receive a plain `this`, so the controller must outlive whatever can still emit these
// signals. No handler is connected here for the volume; its row only shares the adjustment.
GtkWidget *PlayerController::_build_settings_panel()
{
    GtkWidget *panel =
        with_classes(gtk_box_new(GTK_ORIENTATION_VERTICAL, px(9)), {"player-settings"});
    GtkWidget *header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget *title = with_classes(gtk_label_new(_("Ajustes del reproductor").c_str()),
                                    {"player-settings-title"});
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_widget_set_hexpand(title, true);
    GtkWidget *reset = with_classes(gtk_button_new_with_label(_("Restablecer").c_str()), {"flat"});
    // The swapped connection passes `this` as the first argument in place of the button. The work
    // runs inside guarded because an exception must not unwind through GLib's C frames.
    g_signal_connect_swapped(reset, "clicked", G_CALLBACK(+[](PlayerController *self) {
                                 guarded(G_LOG_DOMAIN, "settings reset",
                                         [self] { self->_reset_player_settings(); });
                             }),
                             this);
    gtk_box_append(GTK_BOX(header), title);
    gtk_box_append(GTK_BOX(header), reset);
    gtk_box_append(GTK_BOX(panel), header);

    gtk_box_append(GTK_BOX(panel), section(_("SONIDO")));
    // The mark passed to each row is the value that _reset_player_settings restores: 100 for
    // volume, contrast and saturation, 0 for brightness and 28 for the subtitle size. Change both
    // places together.
    gtk_box_append(GTK_BOX(panel), setting_row(_("Volumen"), _w->volume.get(), 100, percent_text));
    gtk_box_append(GTK_BOX(panel),
                   note(_("Más de 100% amplifica la señal y puede producir distorsión.")));
    gtk_box_append(GTK_BOX(panel), separator());
    gtk_box_append(GTK_BOX(panel), section(_("IMAGEN")));
    gtk_box_append(GTK_BOX(panel), setting_row(_("Brillo"), _w->brightness.get(), 0, signed_text));
    gtk_box_append(GTK_BOX(panel),
                   setting_row(_("Contraste"), _w->contrast.get(), 100, percent_text));
    gtk_box_append(GTK_BOX(panel),
                   setting_row(_("Saturación de color"), _w->saturation.get(), 100, percent_text));
    gtk_box_append(GTK_BOX(panel), separator());
    gtk_box_append(GTK_BOX(panel), section(_("SUBTÍTULOS")));
    gtk_box_append(GTK_BOX(panel),
                   setting_row(_("Tamaño"), _w->subtitle_size.get(), 28, points_text));

    GtkWidget *color_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(8));
    GtkWidget *color_name =
        with_classes(gtk_label_new(_("Color").c_str()), {"player-setting-name"});
    gtk_label_set_xalign(GTK_LABEL(color_name), 0);
    gtk_widget_set_hexpand(color_name, true);
    GtkColorDialog *dialog = gtk_color_dialog_new();
    gtk_color_dialog_set_title(dialog, _("Color de los subtítulos").c_str());
    gtk_color_dialog_set_with_alpha(dialog, false);
    // The button takes over the reference to the dialog, so the dialog is not released here.
    _w->color_button = with_classes(gtk_color_dialog_button_new(dialog), {"player-color-button"});
    gtk_accessible_update_property(GTK_ACCESSIBLE(_w->color_button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Color de los subtítulos").c_str(), -1);
    // Unpacks the stored colour into the 0 to 1 floats GTK expects. For 0xFFFF8000 red is 255/255
    // = 1, green 128/255, about 0.5, and blue 0. The top byte is ignored and alpha fixed at 1, in
    // line with the dialog offering no alpha.
    uint32_t argb = playback_rules::color_to_argb(_window.library().subtitle_color);
    GdkRGBA rgba{float((argb >> 16) & 0xFF) / 255, float((argb >> 8) & 0xFF) / 255,
                 float(argb & 0xFF) / 255, 1};
    // Set before notify::rgba is connected below, so showing the saved colour does not count as a
    // user's change and queue a save.
    gtk_color_dialog_button_set_rgba(GTK_COLOR_DIALOG_BUTTON(_w->color_button), &rgba);
    gtk_box_append(GTK_BOX(color_row), color_name);
    gtk_box_append(GTK_BOX(color_row), _w->color_button);
    gtk_box_append(GTK_BOX(panel), color_row);
    gtk_box_append(
        GTK_BOX(panel),
        note(_("Los subtítulos con estilo incrustado pueden conservar el diseño del archivo.")));

    // One handler serves all three sliders because the engine takes the three picture values in a
    // single call.
    for (GtkAdjustment *picture : {_w->brightness.get(), _w->contrast.get(), _w->saturation.get()})
        g_signal_connect_swapped(picture, "value-changed", G_CALLBACK(+[](PlayerController *self) {
                                     guarded(G_LOG_DOMAIN, "picture",
                                             [self] { self->_on_picture_adjusted(); });
                                 }),
                                 this);
    g_signal_connect_swapped(
        _w->subtitle_size.get(), "value-changed", G_CALLBACK(+[](PlayerController *self) {
            guarded(G_LOG_DOMAIN, "subtitle size", [self] { self->_on_subtitle_size_changed(); });
        }),
        this);
    g_signal_connect_swapped(
        _w->color_button, "notify::rgba", G_CALLBACK(+[](PlayerController *self) {
            guarded(G_LOG_DOMAIN, "subtitle color", [self] { self->_on_subtitle_color_changed(); });
        }),
        this);
    return panel;
}

// Pushes the stored settings into the engine in one go. The handlers below write to the library
// even when there is no engine, so changes made in the meantime are picked up here. The picture
// values are already stored as fractions and are passed on without scaling.
void PlayerController::_apply_saved_settings()
{
    if (!_engine)
        return;
    const Library &library = _window.library();
    _engine->set_volume(library.volume);
    _engine->set_muted(false);
    _engine->set_video_adjustments(library.video_brightness, library.video_contrast,
                                   library.video_saturation);
    _engine->set_subtitle_style(library.subtitle_size,
                                playback_rules::color_to_argb(library.subtitle_color));
}

// Runs for a change of any picture slider and reads all three, so the engine always gets a
// complete set. The sliders count in hundredths: contrast 120 is stored as 1.2, and brightness -10
// as -0.1. The library is updated first, so the value is kept even when no engine exists yet.
void PlayerController::_on_picture_adjusted()
{
    Library &library = _window.library();
    library.video_brightness = gtk_adjustment_get_value(_w->brightness.get()) / 100;
    library.video_contrast = gtk_adjustment_get_value(_w->contrast.get()) / 100;
    library.video_saturation = gtk_adjustment_get_value(_w->saturation.get()) / 100;
    if (_engine)
        _engine->set_video_adjustments(library.video_brightness, library.video_contrast,
                                       library.video_saturation);
    _queue_settings_save();
}

void PlayerController::_on_subtitle_size_changed()
{
    Library &library = _window.library();
    // Rounded the same way as points_text, so the stored size matches the number on the label:
    // 28.6 is shown as "29 pt" and saved as 29.
    library.subtitle_size = int(std::lround(gtk_adjustment_get_value(_w->subtitle_size.get())));
    // The engine takes size and colour together, so a change of one sends the other again from the
    // library.
    if (_engine)
        _engine->set_subtitle_style(library.subtitle_size,
                                    playback_rules::color_to_argb(library.subtitle_color));
    _queue_settings_save();
}

void PlayerController::_on_subtitle_color_changed()
{
    const GdkRGBA *rgba =
        gtk_color_dialog_button_get_rgba(GTK_COLOR_DIALOG_BUTTON(_w->color_button));
    if (!rgba)
        return;
    Library &library = _window.library();
    // Only red, green and blue are kept. The result goes into the library in the form that
    // color_to_argb reads back, both here and in _apply_saved_settings.
    library.subtitle_color = playback_rules::color_from_rgb(rgba->red, rgba->green, rgba->blue);
    if (_engine)
        _engine->set_subtitle_style(library.subtitle_size,
                                    playback_rules::color_to_argb(library.subtitle_color));
    _queue_settings_save();
}

// Works by moving the controls, not by writing to the library or the engine, so both follow
// through the same path as a user's change. The handlers must therefore be connected, and
// `_w->color_button` built, before this is called.
void PlayerController::_reset_player_settings()
{
    // Each control's own handler applies and saves its value.
    gtk_adjustment_set_value(_w->volume.get(), 100);
    // Each of these three writes that changes a value runs _on_picture_adjusted at once, so the
    // engine may briefly get a mix of old and new values. The last such call carries all three
    // defaults.
    gtk_adjustment_set_value(_w->brightness.get(), 0);
    gtk_adjustment_set_value(_w->contrast.get(), 100);
    gtk_adjustment_set_value(_w->saturation.get(), 100);
    gtk_adjustment_set_value(_w->subtitle_size.get(), 28);
    GdkRGBA white{1, 1, 1, 1};
    gtk_color_dialog_button_set_rgba(GTK_COLOR_DIALOG_BUTTON(_w->color_button), &white);
    // A volume already at 100 sends no change, yet the reset unmutes.
    if (_muted)
        _on_volume_changed();
}

// Track menus ---------------------------------------------------------------------

void PlayerController::_on_player_tracks_changed(const std::vector<MediaTrack> &audio,
                                                 const std::vector<MediaTrack> &subtitles,
                                                 const std::string &selected_audio,
                                                 const std::string &selected_subtitle)
{
    // Stored before the permission check, so the lists and selection stay current even while the
    // controls are not allowed.
    _audio_tracks = audio;
    _subtitle_tracks = subtitles;
    _selected_audio_id = selected_audio;
    _selected_subtitle_id = selected_subtitle;
    if (!_track_controls_allowed) {
        _hide_track_buttons();
        return;
    }
    // A single audio track leaves nothing to choose, so two are needed. One subtitle track is
    // enough, because its menu also offers no subtitles. With one of each, only the subtitle
    // button shows.
    gtk_widget_set_visible(_w->audio_button, _audio_tracks.size() > 1);
    gtk_widget_set_visible(_w->subtitle_button, !_subtitle_tracks.empty());
    _rebuild_track_menus();
}

// Hides the buttons only; the stored tracks and the menus inside the popovers stay as they are.
void PlayerController::_hide_track_buttons()
{
    gtk_widget_set_visible(_w->audio_button, false);
    gtk_widget_set_visible(_w->subtitle_button, false);
}

namespace {

GtkWidget *track_menu(const std::string &title)
{
    GtkWidget *menu = with_classes(gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2)), {"track-menu"});
    GtkWidget *heading = with_classes(gtk_label_new(title.c_str()), {"track-menu-title"});
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_box_append(GTK_BOX(menu), heading);
    return menu;
}

// Appends one row to `menu`. `choose` is moved to the heap and belongs to the signal closure,
// which deletes it when the button is destroyed, so it must own or safely outlive everything it
// captures.
void add_option(GtkWidget *menu, const std::string &text, bool active, std::function<void()> choose)
{
    GtkWidget *button = with_classes(gtk_button_new(), {"flat", "track-option"});
    GtkWidget *line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
    GtkWidget *label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_hexpand(label, true);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    // Long labels are cut with an ellipsis at about 28 characters so one track name cannot stretch
    // the menu; the accessible label set below keeps the full text.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 28);
    GtkWidget *check = with_classes(gtk_image_new_from_icon_name("object-select-symbolic"),
                                    {"track-option-check"});
    // The icon marks the active row for sighted users only, so the selected state is also set on
    // the button for assistive technology.
    gtk_widget_set_visible(check, active);
    gtk_box_append(GTK_BOX(line), label);
    gtk_box_append(GTK_BOX(line), check);
    gtk_button_set_child(GTK_BUTTON(button), line);
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   text.c_str(), -1);
    gtk_accessible_update_state(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_STATE_SELECTED, active, -1);
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton *, std::function<void()> *choose) {
            guarded(G_LOG_DOMAIN, "track choice", *choose);
        }),
        new std::function<void()>(std::move(choose)),
        [](gpointer data, GClosure *) { delete static_cast<std::function<void()> *>(data); },
        GConnectFlags(0));
    gtk_box_append(GTK_BOX(menu), button);
}

// Returns the label of the first track with this id, or an empty string when the id is empty or
// not in the list. Callers take the empty string as "nothing selected" and show their fallback
// text. The check on `id` stops an empty selection from matching a track whose own id is empty.
std::string label_of(const std::vector<MediaTrack> &tracks, const std::string &id)
{
    for (const auto &track : tracks)
        if (!id.empty() && track.stream_id == id)
            return track.label;
    return {};
}

} // namespace

// Builds both menus afresh from the stored lists and selection. Setting a popover's child drops
// the previous menu along with its buttons and their callbacks, so nothing has to be cleared
// first. Tooltips are renewed here too, so they agree with the check marks.
void PlayerController::_rebuild_track_menus()
{
    std::string audio = label_of(_audio_tracks, _selected_audio_id);
    _set_tooltip(_w->audio_button,
                 format(_("Audio: {track}"), "track", audio.empty() ? _("Predeterminado") : audio));
    GtkWidget *audio_menu = track_menu(_("PISTA DE AUDIO"));
    for (const auto &track : _audio_tracks) {
        // Copied so that the callback owns its id: it runs long after this loop, when
        // `_audio_tracks` may have been replaced, and a reference into the list would dangle.
        std::string id = track.stream_id;
        add_option(audio_menu, track.label, id == _selected_audio_id,
                   [this, id] { _choose_audio_track(id); });
    }
    gtk_popover_set_child(gtk_menu_button_get_popover(GTK_MENU_BUTTON(_w->audio_button)),
                          audio_menu);

    std::string subtitle = label_of(_subtitle_tracks, _selected_subtitle_id);
    _set_tooltip(_w->subtitle_button, format(_("Subtítulos: {track}"), "track",
                                             subtitle.empty() ? _("Sin subtítulos") : subtitle));
    GtkWidget *subtitle_menu = track_menu(_("SUBTÍTULOS"));
    // This extra row is active whenever no label was found, which covers both an empty selection
    // and an id that is no longer in the list. It passes nullopt, not an empty id, to ask for no
    // subtitles.
    add_option(subtitle_menu, _("Sin subtítulos"), subtitle.empty(),
               [this] { _choose_subtitle_track(std::nullopt); });
    for (const auto &track : _subtitle_tracks) {
        std::string id = track.stream_id;
        add_option(subtitle_menu, track.label, id == _selected_subtitle_id,
                   [this, id] { _choose_subtitle_track(id); });
    }
    gtk_popover_set_child(gtk_menu_button_get_popover(GTK_MENU_BUTTON(_w->subtitle_button)),
                          subtitle_menu);
}

// Closes the menu only when the engine accepts the choice; otherwise it stays open for another
// try. The selected id is not changed here: the check mark moves when _on_player_tracks_changed
// brings a new selection and the menus are rebuilt.
void PlayerController::_choose_audio_track(const std::string &stream_id)
{
    if (stream_id.empty() || !_engine)
        return;
    if (_engine->select_audio(stream_id))
        gtk_menu_button_popdown(GTK_MENU_BUTTON(_w->audio_button));
}

// Works like the audio choice, except that a missing id is a valid request and is passed on to the
// engine to switch subtitles off.
void PlayerController::_choose_subtitle_track(const std::optional<std::string> &stream_id)
{
    if (!_engine)
        return;
    if (_engine->select_subtitle(stream_id))
        gtk_menu_button_popdown(GTK_MENU_BUTTON(_w->subtitle_button));
}

} // namespace orvalis
