/*
 * Holds the pointers through which the controller's methods reach the playback page's widgets once
 * these are built. The widget pointers are plain and take no reference, so they are good only
 * while the page lives, whereas the adjustments are held by GObjectPtr and can outlast the scales
 * built on them. Every plain pointer starts null, and the code that builds a part must store it
 * here before another method uses it.
 */
#pragma once

#include <gtk/gtk.h>

#include "app/player/player_controller.h"
#include "base/gobject_ptr.h"

namespace orvalis {

// The page's widgets, owned by the page; the adjustments are shared between
// the bottom bar and the settings panel and kept here.
struct PlayerController::Widgets {
    GtkPicture *picture = nullptr;
    GtkWidget *top_bar = nullptr;
    GtkWidget *bottom_bar = nullptr;
    GtkWidget *back_button = nullptr;
    GtkLabel *player_name = nullptr;
    GtkLabel *player_group = nullptr;
    GtkLabel *player_programme = nullptr;
    GtkLabel *player_next = nullptr;
    GtkWidget *schedule_button = nullptr;
    GtkWidget *audio_button = nullptr;
    GtkWidget *subtitle_button = nullptr;
    GtkWidget *settings_button = nullptr;
    GtkWidget *download_button = nullptr;
    GtkWidget *favorite_button = nullptr;
    GtkWidget *fullscreen_button = nullptr;

    GtkWidget *loading_panel = nullptr;
    GtkWidget *spinner = nullptr;
    GtkLabel *player_buffer_status = nullptr;
    GtkLabel *player_issue_detail = nullptr;
    GtkWidget *player_issue_copy = nullptr;
    GtkWidget *player_alternative_button = nullptr;

    GtkWidget *error_panel = nullptr;
    GtkLabel *player_error_title = nullptr;
    GtkLabel *player_error_text = nullptr;
    GtkLabel *player_error_code = nullptr;
    GtkLabel *player_error_detail = nullptr;

    GtkWidget *play_button = nullptr;
    GtkWidget *live_badge = nullptr;
    GtkWidget *spacer = nullptr;
    GtkLabel *position_label = nullptr;
    GtkWidget *timeline = nullptr;
    GtkLabel *duration_label = nullptr;
    GtkWidget *volume_button = nullptr;
    GtkWidget *volume_slider = nullptr;
    // Set by _build_settings_panel; the reset and the colour handler use it without a null check.
    GtkWidget *color_button = nullptr;

    GObjectPtr<GtkAdjustment> volume;
    // Slider units, not the stored ones: _on_picture_adjusted divides by 100 before saving.
    GObjectPtr<GtkAdjustment> brightness;
    GObjectPtr<GtkAdjustment> contrast;
    GObjectPtr<GtkAdjustment> saturation;
    GObjectPtr<GtkAdjustment> subtitle_size;
};

} // namespace orvalis
