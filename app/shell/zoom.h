#pragma once

#include <string>
#include <string_view>

namespace orvalis {

inline constexpr double DEFAULT_SCALE = 1.0;
inline constexpr double MIN_SCALE = 0.5;
inline constexpr double MAX_SCALE = 2.0;
inline constexpr double SCALE_STEP = 0.05;
// GTK counts font resolution in 1024ths of a dot per inch: 96 dpi.
inline constexpr int BASE_TEXT_DPI = 98304;
inline constexpr int GTK_ICON_SIZE = 16;

inline constexpr const char *ADWAITA_STYLES = "/org/gnome/Adwaita/styles/";
inline constexpr const char *ADWAITA_STYLESHEET = "gtk.css";

// A user multiplier in [MIN_SCALE, MAX_SCALE], two decimals; 1.0 for a
// value that is not a finite number.
double clamp_scale(double value);
// Same for a stored text ("1.25"); anything that is not a number gives 1.0.
double clamp_scale(std::string_view value);

double text_level(int font_resolution);
void set_level(double value);
double level();

// Design pixels to screen pixels at the zoom level; 0 and below unchanged.
int px(int length);
// Screen pixels back to design pixels, for values that are stored.
int unpx(int length);

std::string scale_css(std::string_view text, double factor);
std::string gtk_defaults_css(double factor);
std::string rebase_urls(std::string_view text, std::string_view base);

// Sets the zoom level from the user multiplier and (re)installs the
// stylesheets when the level changed.  Call before building any widget.
void apply_interface_scale(double multiplier);

} // namespace orvalis
