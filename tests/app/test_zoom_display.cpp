// Stylesheet installation on a real display (the tests' Xvfb).
#include <string>

#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "base/language.h"
#include "tests/app/css_errors.h"

namespace orvalis {
namespace {

using test::css_errors;

// Exercises the zoom code and the widget helpers with GTK running on a display. The suite set-up
// starts GTK and libadwaita once, before the tests. One test rebuilds the zoomed libadwaita
// stylesheet from its resources and parses it, one measures a styled widget after
// apply_interface_scale, and the last compares helper results with the properties of the widgets
// they made.
class ZoomDisplayTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // gtk_init_check reports a missing display by returning false, and the assertion then
        // leaves before adw_init, which would start GTK itself and end the process.
        ASSERT_TRUE(gtk_init_check()) << "no display";
        adw_init();
        // From here on a GTK critical aborts the run instead of scrolling past; warnings do not.
        g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    }
};

// The copy of libadwaita's widget rules that a zoomed interface installs
// must still parse after its lengths are scaled and its assets rebased.
TEST_F(ZoomDisplayTest, ScaledLibadwaitaStylesheetParsesCleanly)
{
    std::string text;
    // The names are tried in order and the first one found wins, so base.css is read only when the
    // other is absent.
    for (const char *name : {ADWAITA_STYLESHEET, "base.css"}) {
        std::string path = std::string(ADWAITA_STYLES) + name;
        if (GBytes *bytes =
                g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
            gsize size = 0;
            auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
            // The size is passed along because GBytes data need not end in a null byte. The copy
            // must come before the unref, which may free the data.
            text.assign(data, size);
            g_bytes_unref(bytes);
            break;
        }
    }
    ASSERT_FALSE(text.empty()) << "libadwaita's stylesheet is not among the resources";
    // CSS loaded from a string has no location of its own, so relative asset addresses must be
    // made absolute for GTK to find them.
    std::string css =
        gtk_defaults_css(1.5) +
        scale_css(rebase_urls(text, std::string("resource://") + ADWAITA_STYLES), 1.5);
    EXPECT_NE(css.find("resource:///org/gnome/Adwaita/styles/assets/"), std::string::npos);
    EXPECT_EQ(css_errors(css), 0);
}

TEST_F(ZoomDisplayTest, InstallsOnLinuxAtLevelOneWhateverTheMultiplier)
{
    for (double multiplier : {1.0, 1.75, 0.5}) {
        apply_interface_scale(multiplier);
        EXPECT_EQ(level(), 1.0);
    }
    // The program's stylesheet reaches widgets: the add button's height.
    GtkWidget *styled = _label("Añadir servicio", 0.5f, {"import-button"});
    // A new widget has a floating reference and no parent here to claim it. Sinking makes the
    // reference the test's own, and the later unref releases the widget.
    g_object_ref_sink(styled);
    int minimum = 0;
    // A size of -1 leaves the width open, so the result is the least height at any width.
    gtk_widget_measure(styled, GTK_ORIENTATION_VERTICAL, -1, &minimum, nullptr, nullptr, nullptr);
    EXPECT_GE(minimum, 42);
    g_object_unref(styled);
}

TEST_F(ZoomDisplayTest, WidgetHelpers)
{
    GtkWidget *label = _label("Hola", 0.5f, {"title", "muted"});
    g_object_ref_sink(label);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Hola");
    EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(label)), 0.5f);
    EXPECT_TRUE(gtk_widget_has_css_class(label, "title"));
    EXPECT_TRUE(gtk_widget_has_css_class(label, "muted"));
    g_object_unref(label);

    GtkWidget *button = _icon_button("go-previous-symbolic", "Volver (Escape)");
    g_object_ref_sink(button);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(button), "Volver (Escape)");
    EXPECT_TRUE(gtk_widget_has_css_class(button, "circular-control"));
    g_object_unref(button);

    // The second argument adds the Shift key, whose name follows the language in force at the time
    // of the call; Ctrl reads the same in both.
    set_language("es");
    EXPECT_EQ(_shortcut("O", true), "Ctrl+Mayús+O");
    set_language("en");
    EXPECT_EQ(_shortcut("O", true), "Ctrl+Shift+O");
    EXPECT_EQ(_shortcut("R", false), "Ctrl+R");
    EXPECT_EQ(_primary_modifier(), "<Control>");

    AdwDialog *dialog = adw_dialog_new();
    g_object_ref_sink(dialog);
    // 480 * 1.5 = 720. A width of 0 has to stay 0.
    adw_dialog_set_content_width(dialog, 480);
    set_level(1.5);
    _zoom_dialog(dialog);
    EXPECT_EQ(adw_dialog_get_content_width(dialog), 720);
    adw_dialog_set_content_width(dialog, 0);
    _zoom_dialog(dialog);
    EXPECT_EQ(adw_dialog_get_content_width(dialog), 0);
    // The fixture has no tear-down, so the shared level is put back by hand for the tests that
    // follow.
    set_level(1.0);
    g_object_unref(dialog);
}

} // namespace
} // namespace orvalis
