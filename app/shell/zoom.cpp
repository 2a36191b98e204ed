/*
 * Turns the user's multiplier into one zoom level for the process and applies it to lengths set in
 * code and to stylesheets. apply_interface_scale is the way in: it works out the level, stores it,
 * and installs the stylesheets again if they were made for another one. Code that builds widgets
 * reads the level through px, whose results are plain numbers, so widgets built earlier keep their
 * old sizes. Style rules take another path: the CSS text is rewritten by scale_css before a
 * provider loads it. The state is global and has no lock.
 */
#include "app/shell/zoom.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <adwaita.h>
#include <gtk/gtk.h>

#include "app/shell/data_files.h"
#include "base/gobject_ptr.h"
#include "state/paths.h"

namespace orvalis {
namespace {

// Written only by set_level, which keeps it finite and above zero, so unpx can divide by it.
double zoom_level = 1.0;

// Kept across window rebuilds for the whole process.
struct StyleInstallation {
    // The level the installed sheets were made for. It is empty until the first installation, so
    // that one takes place even at 1.0.
    std::optional<double> level;
    // What is on the display now, kept so that the next installation can remove it.
    std::vector<GObjectPtr<GtkCssProvider>> providers;
    // The font resolution found before the first override; 0 means not read yet.
    int system_resolution = 0;
    // True while this code overrides the font resolution, so that only its own change is undone.
    bool resolution_changed = false;
};

StyleInstallation &installation()
{
    static StyleInstallation state;
    return state;
}

// Half away from zero, so 2.5 gives 3 and -2.5 gives -3.
long long round_away(double value)
{
    double magnitude = std::floor(std::fabs(value) + 0.5);
    return static_cast<long long>(value < 0 ? -magnitude : magnitude);
}

bool is_word(char c)
{
    return g_ascii_isalnum(c) || c == '_';
}

bool is_digit(std::string_view text, size_t at)
{
    // Checks the bound first, so callers may ask about a position past the end.
    return at < text.size() && g_ascii_isdigit(text[at]);
}

// Length of the pixel length starting at `at` ("-12.5px"), without the
// "px", or 0 when none starts there.
size_t pixel_number_at(std::string_view text, size_t at)
{
    // Refuses to start in the middle of a name or number. In "icon-16px" the hyphen follows a
    // letter and the 1 follows a hyphen, so neither starts a length and the name stays whole.
    if (at > 0) {
        char before = text[at - 1];
        if (is_word(before) || before == '.' || before == '-')
            return 0;
    }
    size_t end = at;
    if (end < text.size() && text[end] == '-')
        ++end;
    size_t digits_start = end;
    while (is_digit(text, end))
        ++end;
    // A point counts only with a digit after it. Digits before it are optional, so ".5px" is a
    // length too.
    if (end < text.size() && text[end] == '.' && is_digit(text, end + 1)) {
        ++end;
        while (is_digit(text, end))
            ++end;
    }
    if (end == digits_start)
        return 0;
    if (text.substr(end, 2) != "px")
        return 0;
    // The unit must end here: "12pxa" is some other word.
    if (end + 2 < text.size() && is_word(text[end + 2]))
        return 0;
    return end - at;
}

std::string read_text_file(const std::string &path)
{
    gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return {};
    GCharPtr owned(contents);
    // Invalid bytes are replaced, so the CSS parser gets valid UTF-8. The result is a copy,
    // separate from the buffer freed by `owned`.
    GCharPtr valid(g_utf8_make_valid(contents, static_cast<gssize>(length)));
    return valid.get();
}

std::string resource_text(const std::string &path)
{
    GBytes *bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes)
        return {};
    gsize length = 0;
    auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &length));
    // An empty GBytes may give a null pointer, hence the fallback to an empty text. The copy made
    // here lets the bytes go before the return.
    GCharPtr valid(g_utf8_make_valid(data ? data : "", data ? static_cast<gssize>(length) : 0));
    g_bytes_unref(bytes);
    return valid.get();
}

std::string adwaita_stylesheet()
{
    std::string text = resource_text(std::string(ADWAITA_STYLES) + ADWAITA_STYLESHEET);
    // libadwaita 1.7 ships its widget rules as base.css (base-hc.css in high
    // contrast) beside separate colour sheets; without this the zoom would
    // leave every libadwaita widget unscaled there.
    if (text.empty()) {
        bool high_contrast = adw_style_manager_get_high_contrast(adw_style_manager_get_default());
        text = resource_text(std::string(ADWAITA_STYLES) +
                             (high_contrast ? "base-hc.css" : "base.css"));
    }
    if (text.empty())
        return {};
    // The text will be loaded from a string, which has no location of its own, so relative
    // addresses must name the resource folder in full.
    return rebase_urls(text, std::string("resource://") + ADWAITA_STYLES);
}

// Maps a boolean of the style manager to one of two nicks of the target
// enum, looked up at run time: the enums exist only in newer GTK headers.
gboolean to_enum_nick(GBinding *, const GValue *from, GValue *to, gpointer nicks)
{
    auto *pair = static_cast<const char *const *>(nicks);
    auto *klass = static_cast<GEnumClass *>(g_type_class_ref(G_VALUE_TYPE(to)));
    // The first nick stands for true: with {"dark", "light"}, a dark style manager picks "dark".
    GEnumValue *value = g_enum_get_value_by_nick(klass, pair[g_value_get_boolean(from) ? 0 : 1]);
    if (value)
        g_value_set_enum(to, value->value);
    g_type_class_unref(klass);
    // FALSE tells the binding that the conversion failed, and the provider's property keeps its
    // value.
    return value != nullptr;
}

// A provider evaluates dark and high-contrast media queries by its own
// properties, light by default; without these bindings the copy of
// libadwaita's stylesheet would paint light widgets over the forced dark scheme.
void follow_style_manager(GtkCssProvider *provider)
{
    // Static because the bindings keep the pointer as their user data for as long as they exist.
    static const char *const COLOR_NICKS[] = {"dark", "light"};
    static const char *const CONTRAST_NICKS[] = {"more", "no-preference"};
    GObjectClass *klass = G_OBJECT_GET_CLASS(provider);
    // GTK versions without the property have nothing to bind, and binding to a missing one would
    // only raise a critical warning.
    if (!g_object_class_find_property(klass, "prefers-color-scheme"))
        return;
    AdwStyleManager *manager = adw_style_manager_get_default();
    g_object_bind_property_full(manager, "dark", provider, "prefers-color-scheme",
                                G_BINDING_SYNC_CREATE, to_enum_nick, nullptr,
                                const_cast<char **>(COLOR_NICKS), nullptr);
    if (g_object_class_find_property(klass, "prefers-contrast"))
        g_object_bind_property_full(manager, "high-contrast", provider, "prefers-contrast",
                                    G_BINDING_SYNC_CREATE, to_enum_nick, nullptr,
                                    const_cast<char **>(CONTRAST_NICKS), nullptr);
}

void add_provider(GdkDisplay *display, GObjectPtr<GtkCssProvider> provider, guint priority)
{
    // The display holds a reference of its own; the one stored in the list is there for the later
    // removal.
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider.get()),
                                               priority);
    installation().providers.push_back(std::move(provider));
}

void install_stylesheets(GdkDisplay *display, double for_level)
{
    StyleInstallation &state = installation();
    // The old sheets go first, or their rules would stay in force beside those of the new level.
    for (const auto &provider : state.providers)
        gtk_style_context_remove_provider_for_display(display, GTK_STYLE_PROVIDER(provider.get()));
    state.providers.clear();

    // At 1.0 libadwaita's own sheet already has the right sizes, so no copy is laid over it.
    if (for_level != 1.0) {
        std::string adwaita = adwaita_stylesheet();
        if (!adwaita.empty()) {
            auto provider = adopt(gtk_css_provider_new());
            follow_style_manager(provider.get());
            // The defaults come first, so an equally specific libadwaita rule later in the text
            // still wins.
            std::string css = gtk_defaults_css(for_level) + scale_css(adwaita, for_level);
            gtk_css_provider_load_from_string(provider.get(), css.c_str());
            // One step above the theme, so the scaled copy beats the original rules, yet below the
            // application priority used for style.css.
            add_provider(display, std::move(provider), GTK_STYLE_PROVIDER_PRIORITY_THEME + 1);
        }
    }

    std::filesystem::path path = data_file("style.css");
    if (path.empty()) {
        g_warning("style.css was not found; the interface goes on without it");
    } else {
        auto provider = adopt(gtk_css_provider_new());
        if (for_level == 1.0)
            gtk_css_provider_load_from_path(provider.get(), path.c_str());
        else
            gtk_css_provider_load_from_string(
                provider.get(), scale_css(read_text_file(path.string()), for_level).c_str());
        add_provider(display, std::move(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    state.level = for_level;
}

// GTK on Windows scales by whole numbers and enlarges only point-sized text
// through the font resolution; returns the level that matches it.
double windows_text_level(double multiplier)
{
    GtkSettings *settings = gtk_settings_get_default();
    if (!settings)
        return 1.0;
    StyleInstallation &state = installation();
    // Read only once, before any override. Reading it again later would return the scaled value,
    // and the multipliers would pile up.
    if (state.system_resolution == 0) {
        int resolution = 0;
        g_object_get(settings, "gtk-xft-dpi", &resolution, nullptr);
        state.system_resolution = resolution > 0 ? resolution : BASE_TEXT_DPI;
    }
    multiplier = clamp_scale(multiplier);
    if (multiplier != 1.0) {
        // For a system at 96 dpi and a multiplier of 1.25 this is 98304 * 1.25 = 122880, which is
        // 120 dpi.
        auto resolution = static_cast<int>(std::lround(state.system_resolution * multiplier));
        g_object_set(settings, "gtk-xft-dpi", resolution, nullptr);
        state.resolution_changed = true;
    } else if (state.resolution_changed) {
        // Gives the setting back to the system instead of writing the remembered number over it.
        gtk_settings_reset_property(settings, "gtk-xft-dpi");
        state.resolution_changed = false;
    }
    // The system's own text enlargement counts as well: 144 dpi is 1.5, and with a multiplier of
    // 1.25 the level is 1.875. With a multiplier of 1.0 it is still 1.5.
    return text_level(state.system_resolution) * multiplier;
}

} // namespace

double clamp_scale(double value)
{
    // Tested first because std::clamp passes NaN through. Infinity gives the default too, not the
    // nearest limit.
    if (!std::isfinite(value))
        return DEFAULT_SCALE;
    value = std::clamp(value, MIN_SCALE, MAX_SCALE);
    // 1.237 becomes 123.7, then 124, then 1.24. Both limits have at most two decimals, so rounding
    // cannot leave the range.
    return std::round(value * 100.0) / 100.0;
}

double clamp_scale(std::string_view value)
{
    std::string text(value);
    char *end = nullptr;
    // Reads a point as the decimal sign in every locale, so a stored "1.25" keeps its value where
    // the comma is usual.
    double number = g_ascii_strtod(text.c_str(), &end);
    // The whole text has to be the number: "1.25x" stops at the x and gives the default.
    if (text.empty() || end == text.c_str() || *end != '\0')
        return DEFAULT_SCALE;
    return clamp_scale(number);
}

double text_level(int font_resolution)
{
    return font_resolution > 0 ? static_cast<double>(font_resolution) / BASE_TEXT_DPI : 1.0;
}

void set_level(double value)
{
    zoom_level = std::isfinite(value) && value > 0 ? value : 1.0;
}

double level()
{
    return zoom_level;
}

int px(int length)
{
    if (length <= 0)
        return length;
    // At level 1.5, 5 becomes 7.5 and then 8. The lower limit of 1 keeps a thin line or gap from
    // vanishing at small levels.
    return static_cast<int>(std::max<long long>(1, round_away(length * zoom_level)));
}

int unpx(int length)
{
    // The way back from the example in px: 8 / 1.5 is 5.33, which gives 5 again.
    return static_cast<int>(round_away(length / zoom_level));
}

std::string scale_css(std::string_view text, double factor)
{
    if (factor == 1.0)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    // Copies byte by byte outside the matches. A match is pure ASCII, so characters of several
    // bytes come through whole.
    for (size_t at = 0; at < text.size();) {
        size_t length = pixel_number_at(text, at);
        if (length == 0) {
            out += text[at++];
            continue;
        }
        std::string number(text.substr(at, length));
        double value = g_ascii_strtod(number.c_str(), nullptr);
        // Hairlines of up to one pixel keep their width at any zoom. Larger lengths become whole
        // pixels: "12.5px" at 1.5 is 18.75 and is written as "19px".
        if (std::fabs(value) <= 1)
            out += number;
        else
            out += std::to_string(round_away(value * factor));
        out += "px";
        at += length + 2;
    }
    return out;
}

std::string gtk_defaults_css(double factor)
{
    if (factor == 1.0)
        return {};
    // At 1.25 the icon size is 16 * 1.25 = 20 pixels.
    return "window { -gtk-icon-size: " + std::to_string(round_away(GTK_ICON_SIZE * factor)) +
           "px; }\n";
}

// Puts `base` in front of each url() target that has no scheme: url("a.png") becomes
// url("<base>a.png"), while a "data:" or "resource:" target stays as it is.
std::string rebase_urls(std::string_view text, std::string_view base)
{
    constexpr std::string_view OPEN = "url(";
    std::string out;
    size_t at = 0;
    for (size_t found; (found = text.find(OPEN, at)) != std::string_view::npos;) {
        size_t target = found + OPEN.size();
        while (target < text.size() && g_ascii_isspace(text[target]))
            ++target;
        std::string_view quote;
        // Only the opening quote is handled here; the closing one is copied along with the text
        // that follows.
        if (target < text.size() && (text[target] == '"' || text[target] == '\''))
            quote = text.substr(target++, 1);
        // A scheme is a run of these characters ended by a colon. In "a.png" the run ends at the
        // quote or bracket, so the target counts as relative.
        size_t scheme_end = target;
        while (scheme_end < text.size() &&
               (g_ascii_isalnum(text[scheme_end]) || text[scheme_end] == '+' ||
                text[scheme_end] == '.' || text[scheme_end] == '-'))
            ++scheme_end;
        bool has_scheme =
            scheme_end > target && scheme_end < text.size() && text[scheme_end] == ':';
        if (has_scheme) {
            out += text.substr(at, target - at);
        } else {
            // The white space after "url(" is dropped.
            out += text.substr(at, found - at);
            out += OPEN;
            out += quote;
            out += base;
        }
        // The target itself is not copied yet; the next round or the final append does that.
        at = target;
    }
    out += text.substr(at);
    return out;
}

void apply_interface_scale(double multiplier)
{
    // Outside Windows the multiplier is not used and the level is 1.0.
    double new_level = 1.0;
    if constexpr (IS_WINDOWS)
        new_level = windows_text_level(multiplier);
    set_level(new_level);
    GdkDisplay *display = gdk_display_get_default();
    // Without a display nothing is installed or recorded, so a later call with a display still
    // installs the sheets.
    if (display && installation().level != zoom_level)
        install_stylesheets(display, zoom_level);
}

} // namespace orvalis
