#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <adwaita.h>

#include "base/gobject_ptr.h"
#include "base/main_loop.h"
#include "catalog/playlist.h"
#include "state/library.h"

G_BEGIN_DECLS
#define ORVALIS_TYPE_WINDOW (orvalis_window_get_type())
G_DECLARE_FINAL_TYPE(OrvalisWindow, orvalis_window, ORVALIS, WINDOW, AdwApplicationWindow)
G_END_DECLS

namespace orvalis {

class OrvalisApplication;
class CatalogPage;
class CredentialStore;
class DownloadsController;
class GuideController;
class MediaImageLoader;
class PlayerController;
class SourcesController;

// The C++ side of the main window, owned by its OrvalisWindow: made with it,
// deleted in its finalize.  A thin shell: it owns the services (the Library
// first), the page stack and the toasts, and hands each area what it needs.
// Every area is a controller of its own folder that owns its widgets, its
// share of the window state and its actions.
class WindowImpl
{
  public:
    // A new window (owned by GTK's list of toplevels); the returned object
    // lives as long as the window.
    static WindowImpl *create(OrvalisApplication &app, const std::string &initial_file);
    // The object behind a window made by create(), or nullptr once disposed.
    static WindowImpl *of(gpointer window);

    WindowImpl(OrvalisWindow *window, OrvalisApplication &app);
    ~WindowImpl();
    WindowImpl(const WindowImpl &) = delete;
    WindowImpl &operator=(const WindowImpl &) = delete;

    GtkWindow *gobj() const { return GTK_WINDOW(_window); }
    OrvalisApplication &app() { return _app; }
    Library &library() { return _library; }
    const Library &library() const { return _library; }
    CatalogPage &catalog() { return *_catalog; }
    SourcesController &sources() { return *_sources; }
    PlayerController &player() { return *_player; }
    // The provider passwords of this run and the system's secret store: one
    // for the window, shared with the workers of every area, which may
    // outlive it.
    const std::shared_ptr<CredentialStore> &credentials() const { return _credentials; }
    // The programme guide; lives as long as the window.
    GuideController &guide() { return *_guide; }
    // The download manager, its page and notices; lives as long as the
    // window and is shut down by its teardown.
    DownloadsController &downloads() { return *_downloads; }
    // The covers and logos of the cards; lives as long as the window and is
    // shut down by its teardown.
    MediaImageLoader &image_loader() { return *_image_loader; }

    // Results of work the window started carry this token; teardown and
    // dispose move its generation on, so late results are dropped.
    Lifetime::Token token() const { return _lifetime.token(); }
    // Cancelled in dispose: every async call the window starts carries it.
    GCancellable *cancellable() const { return _cancellable.get(); }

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
    // Flushes state and stops work; idempotent.  Runs before a rebuild and
    // when the window closes.
    void teardown();
    // Drops connections, timers and pending work; called from the window's
    // dispose, possibly more than once.
    void dispose();
    void show_about();
    // Draws the window as it is now into a PNG file.
    bool save_picture(const std::string &path);

    double applied_interface_scale() const { return _applied_interface_scale; }

    // The entry points one area offers the others (window_entry_points.cpp).
    // Until the area that owns one exists, it does nothing visible and the
    // matching query says so, so callers keep their controls disabled.
    void play(const Channel &entry, const std::string &parent_title = {},
              std::optional<double> resume_at = {}, bool recovering = false);
    bool can_play() const;
    void show_library();
    // Leaves the player page and forgets the entry when it is for adults
    // (adult content was just hidden).
    void leave_adult_playback();
    void show_series(const Channel &series);
    bool can_show_series() const;
    bool can_download() const;
    void queue_download(const Channel &entry, const Channel *series = nullptr,
                        const std::string &series_name = {});
    void download_season(const Channel &series, const std::vector<Channel> &episodes);
    // Download state by entry id ("queued", "running", "paused", "done",
    // "error", "missing"); empty while downloads are not available.
    std::map<std::string, std::string> download_states() const;
    // The finished file of a download, if the entry has one.
    std::optional<std::string> downloaded_file(const std::string &entry_id) const;
    // Holds running downloads back while something streams, and lets them go.
    void suspend_downloads();
    void release_downloads();

    // The provider profile and password, or nothing after the user has been
    // told why and the provider dialog opened.
    struct ProviderAccess {
        ProviderProfile profile;
        std::string password;
    };
    std::optional<ProviderAccess> provider_access();
    void show_provider_dialog();
    // The provider account was connected again: downloads waiting for its
    // password go on.
    void provider_connected();
    // A playable address for `entry`, or empty after the user has been told why.
    std::string resolve_channel_url(const Channel &entry);
    // Lists a video file among the downloads where it lies: the id of the new
    // or existing item, or nothing with the refusal message in `refusal`.
    std::optional<std::string> adopt_video(const std::string &path, std::string &refusal);
    // Plays a download item (a listed video or a finished download).
    void play_download(const std::string &item_id);

  private:
    void _start(const std::string &initial_file);
    void _set_initial_size();
    void _build_interface();
    GtkWidget *_build_header_bar();
    void _install_actions();
    void _install_shortcuts();
    bool _on_close_request();
    void _schedule_screenshot();
    void _screenshot_after(guint milliseconds);
    void _save_screenshot();
    bool _editable_focus() const;
    bool _on_player_page() const;

    OrvalisWindow *_window;
    OrvalisApplication &_app;
    Library _library;
    std::shared_ptr<CredentialStore> _credentials;
    std::unique_ptr<MediaImageLoader> _image_loader;
    std::unique_ptr<DownloadsController> _downloads;
    std::unique_ptr<CatalogPage> _catalog;
    std::unique_ptr<SourcesController> _sources;
    std::unique_ptr<PlayerController> _player;
    std::unique_ptr<GuideController> _guide;
    AdwToastOverlay *_toast_overlay = nullptr;
    AdwToolbarView *_toolbar_view = nullptr;
    GtkStack *_page_stack = nullptr;
    GObjectPtr<GCancellable> _cancellable;
    guint _screenshot_source = 0;
    int _screenshot_rounds = 0;
    double _applied_interface_scale = 1.0;
    bool _torn_down = false;
    bool _disposed = false;
    Lifetime _lifetime;
    // Taken on the main thread at construction: workers post with it, and
    // must never read the generation while teardown moves it on.
    Lifetime::Token _worker_token;
};

} // namespace orvalis
