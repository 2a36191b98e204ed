// Pure zoom functions and the stylesheet; no display is opened.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/shell/data_files.h"
#include "app/shell/zoom.h"
#include "tests/app/css_errors.h"

namespace orvalis {
namespace {

using test::css_errors;

class ZoomTest : public ::testing::Test
{
  protected:
    void TearDown() override { set_level(1.0); }
};

TEST_F(ZoomTest, PxAndUnpxRoundAwayFromZeroAndKeepUnsetValues)
{
    struct Case {
        double level;
        int design, screen;
    };
    // Zero and negative sizes come back as they went in, so -1 at 2.0 stays -1 and an "unset"
    // marker survives zooming. Positive sizes round to the nearest pixel with halves going up: 3
    // at 0.5 is 1.5 and gives 2.
    const Case cases[] = {
        {1.0, 270, 270}, {1.5, 5, 8},    // 7.5 rounds up
        {0.5, 1, 1},                     // never shrinks to nothing
        {0.5, 3, 2},     {1.25, 10, 13}, // 12.5 rounds up
        {2.0, 0, 0},     {2.0, -1, -1},  {0.5, -5, -5},
    };
    for (const Case &c : cases) {
        set_level(c.level);
        EXPECT_EQ(px(c.design), c.screen) << c.design << " at " << c.level;
    }
    // The round trip is tried only above 1.0, where design sizes stay apart: 37 at 1.25 is 46.25,
    // shown as 46, and 46 / 1.25 = 36.8 returns to 37. At 0.5 the sizes 1 and 2 both become one
    // pixel, so no inverse could tell them apart.
    for (double at : {1.25, 1.5, 2.0}) {
        set_level(at);
        for (int design : {270, 1, 37, 1000})
            EXPECT_EQ(unpx(px(design)), design) << design << " at " << at;
    }
    set_level(1.5);
    // Negative input is divided here, whereas px hands it back untouched.
    EXPECT_EQ(unpx(-3), -2); // -2 rounded from -2.0
}

TEST_F(ZoomTest, LevelRejectsValuesThatAreNotPositive)
{
    for (double bad : {0.0, -1.5, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        // Starting from 2.0 proves that a bad value resets the level to 1.0 rather than leaving
        // the previous one in force.
        set_level(2.0);
        set_level(bad);
        EXPECT_EQ(level(), 1.0) << bad;
    }
    // 147456 is 1.5 times 98304. Zero and negative input give 1.0, not a level of zero or below.
    EXPECT_EQ(text_level(147456), 1.5);
    EXPECT_EQ(text_level(0), 1.0);
    EXPECT_EQ(text_level(-98304), 1.0);
}

TEST_F(ZoomTest, ClampScale)
{
    // Finite factors are held between 0.5 and 2.0 and rounded to two decimals. Infinity is not cut
    // down to 2.0 but treated as no usable value, which gives 1.0.
    EXPECT_EQ(clamp_scale(3.0), 2.0);
    EXPECT_EQ(clamp_scale(0.1), 0.5);
    EXPECT_EQ(clamp_scale(1.234), 1.23);
    EXPECT_EQ(clamp_scale(1.0), 1.0);
    EXPECT_EQ(clamp_scale(std::numeric_limits<double>::infinity()), 1.0);
    EXPECT_EQ(clamp_scale(std::numeric_limits<double>::quiet_NaN()), 1.0);
    // The text form must be a number from end to end: "1.5x" is not read as 1.5, and "inf" falls
    // back like the infinite double.
    EXPECT_EQ(clamp_scale("palabra"), 1.0);
    EXPECT_EQ(clamp_scale(""), 1.0);
    EXPECT_EQ(clamp_scale("1.5x"), 1.0);
    EXPECT_EQ(clamp_scale("1.25"), 1.25);
    EXPECT_EQ(clamp_scale("inf"), 1.0);
}

TEST_F(ZoomTest, ScaleCssScalesOnlyPixelLengths)
{
    struct Case {
        const char *in, *out;
    };
    // Expected results at factor 1.5. Lengths of one pixel or less keep their size in either
    // direction, so hairlines stay thin; larger ones become whole pixels, as 2.5 * 1.5 = 3.75
    // gives 4px. A number that continues a name (border-10px, b12px) or a unit that runs on
    // (10pxa, 10px_) is not a length.
    const Case cases[] = {
        {"a { margin: 12px; }", "a { margin: 18px; }"},
        {"margin: -3px;", "margin: -5px;"}, // -4.5 away from zero
        {"margin: 2.5px;", "margin: 4px;"},
        {"border: 0.5px solid; outline: 1px;", "border: 0.5px solid; outline: 1px;"},
        {"border-10px", "border-10px"},
        {"font-size: 1.5em;", "font-size: 1.5em;"},
        {"padding: .5px 4px", "padding: .5px 6px"},
        {"margin: -1px", "margin: -1px"},
        {"x: 10pxa; y: 10px_; z: 10px", "x: 10pxa; y: 10px_; z: 15px"},
        {"calc(100% - 12px)", "calc(100% - 18px)"},
        {"a.12px b12px", "a.12px b12px"},
        {"12px", "18px"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(scale_css(c.in, 1.5), c.out) << c.in;
    // Factor 1.0 skips the rounding as well, otherwise 12.4px would come out as 12px.
    EXPECT_EQ(scale_css("margin: 12.4px;", 1.0), "margin: 12.4px;");
}

TEST_F(ZoomTest, GtkDefaultsCss)
{
    // The icon size is 16px times the level, so 1.25 gives 20px. At 1.0 no rule is written at all.
    EXPECT_EQ(gtk_defaults_css(1.0), "");
    EXPECT_EQ(gtk_defaults_css(1.5), "window { -gtk-icon-size: 24px; }\n");
    EXPECT_EQ(gtk_defaults_css(1.25), "window { -gtk-icon-size: 20px; }\n");
    EXPECT_EQ(gtk_defaults_css(0.75), "window { -gtk-icon-size: 12px; }\n");
}

TEST_F(ZoomTest, RebaseUrlsMakesRelativeTargetsAbsolute)
{
    const std::string base = "resource:///org/gnome/Adwaita/styles/";
    struct Case {
        const char *in, *out;
    };
    // The base is put straight in front of the target, inside its quotes, so it has to end in a
    // slash. Targets that already have a scheme (resource:, data:, file:) keep their exact text,
    // even the blank after the bracket, which a rewritten target loses.
    const Case cases[] = {
        {"url(assets/check.svg)", "url(resource:///org/gnome/Adwaita/styles/assets/check.svg)"},
        {"url( \"assets/a.png\")", "url(\"resource:///org/gnome/Adwaita/styles/assets/a.png\")"},
        {"url('b.svg')", "url('resource:///org/gnome/Adwaita/styles/b.svg')"},
        {"url(resource:///x.svg)", "url(resource:///x.svg)"},
        {"url(\"data:image/png;base64,AA\")", "url(\"data:image/png;base64,AA\")"},
        {"url( file:///tmp/a.png)", "url( file:///tmp/a.png)"},
        {"a url(x) b url(y)", "a url(resource:///org/gnome/Adwaita/styles/x) b "
                              "url(resource:///org/gnome/Adwaita/styles/y)"},
        {"no urls here", "no urls here"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rebase_urls(c.in, base), c.out) << c.in;
}

TEST_F(ZoomTest, LevelStaysOneOffWindowsWithoutADisplay)
{
    // No display is open in this test: nothing is installed, nothing fails.
    apply_interface_scale(1.75);
    // A multiplier of 1.75 is valid, yet it does not become the level here.
    EXPECT_EQ(level(), 1.0);
    apply_interface_scale(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(level(), 1.0);
}

// The stylesheet is loaded as written at level 1.0 and scaled otherwise;
// both forms must parse without a single error.
TEST_F(ZoomTest, StylesheetParsesCleanlyAtEveryLevel)
{
    auto path = data_file("style.css");
    ASSERT_FALSE(path.empty());
    gchar *text = nullptr;
    // These are assertions because the code below needs the text: after a failed read the pointer
    // stays null, and a std::string must not be built from null.
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr));
    std::string css = text;
    g_free(text);
    for (double factor : {1.0, 1.5, 0.5})
        EXPECT_EQ(css_errors(scale_css(css, factor)), 0) << "at factor " << factor;
}

} // namespace
} // namespace orvalis
