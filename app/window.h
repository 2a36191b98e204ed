#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <adwaita.h>

#include "catalog/channel.h"
#include "catalog/playlist.h"
#include "state/library.h"
#include "state/main_loop.h"

namespace orvalis {

class OrvalisApplication;

// The main window.  The GtkWindow owns this object: it is deleted when the
// widget is finalized, so widget callbacks may use it for the widget's life.
class OrvalisWindow
{
  public:
    static OrvalisWindow *create(OrvalisApplication &app, const std::string &initial_file);

    GtkWindow *gobj() const { return GTK_WINDOW(_window); }
    void present();
    void maximize();
    bool is_maximized() const;
    // Destroys the widget without the close flow (window rebuild).
    void destroy();

    // A transient message.  Main thread only; workers use post_toast.
    void toast(const std::string &message, int timeout = 3, const std::string &button_label = {},
               std::function<void()> on_button = {});
    void post_toast(const std::string &message, int timeout = 3);

    void open_link(const std::string &uri);
    void post_open_link(const std::string &uri);
    void post_show_preferences();
    void teardown();
    void show_about();

    // Adding sources.
    void show_file_dialog();
    void show_url_dialog();
    void open_path(const std::string &path);
    void import_file(const std::string &path);
    void _accept_playlist(Playlist playlist,
                          std::optional<std::map<std::string, std::string>> provider = {});

    // The catalogue page's content for the current Library.
    void refresh_library(bool reset_view = true);

    Library library;
    std::string current_view = "kind:live";
    std::string current_kind = "live";
    std::optional<Channel> current_channel;
    double applied_interface_scale = 1.0;

  private:
    OrvalisWindow(OrvalisApplication &app, const std::string &initial_file);
    ~OrvalisWindow();

    void _set_initial_size();
    void _build_interface();
    GtkWidget *_build_header_bar();
    GtkWidget *_build_library_page();
    void _install_actions();
    void _install_shortcuts();
    void _install_drop_target();
    bool _on_close_request();
    void _schedule_screenshot();
    void _save_screenshot();
    bool _editable_focus() const;
    bool _on_player_page() const;

    OrvalisApplication &_app;
    AdwApplicationWindow *_window = nullptr;
    AdwToastOverlay *_toast_overlay = nullptr;
    AdwToolbarView *_toolbar_view = nullptr;
    GtkStack *_page_stack = nullptr;
    GtkStack *_library_stack = nullptr;
    AdwStatusPage *_summary_page = nullptr;
    GtkFileDialog *_file_dialog = nullptr;
    bool _torn_down = false;
    Lifetime _lifetime;
};

} // namespace orvalis
