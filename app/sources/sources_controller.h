#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/shell/window.h"
#include "base/gobject_ptr.h"
#include "catalog/playlist.h"
#include "providers/xtream_result.h"
#include "state/library.h"

namespace orvalis {

class CredentialStore;
class ProviderDialog;
class XtreamClient;
struct Channel;

// The ways a source comes in: the playlist file dialog, the address dialog,
// a drop on the window and a path handed over by the desktop.  Every dialog
// and worker it starts carries the window's cancellable and lifetime token,
// so a result never reaches a window that was rebuilt or closed.
class SourcesController
{
  public:
    explicit SourcesController(WindowImpl &window);
    SourcesController(const SourcesController &) = delete;
    SourcesController &operator=(const SourcesController &) = delete;

    // Makes `target` accept dropped playlists.
    void install(GtkWidget *target);
    // The window actions of adding sources.
    void install_actions();
    // "Añadir televisión": the provider, file or address road.
    void show_add_source_dialog();
    // Opens the provider dialog, or brings the open one forward.
    void show_provider_dialog();
    void show_file_dialog();
    void show_video_dialog();
    void show_url_dialog();
    void open_path(const std::string &path);
    void import_file(const std::string &path);
    // Lists a video among the downloads where it lies and plays it.
    void open_video(const std::string &path);
    // Makes `playlist` the catalogue and says what came in; the catalogue
    // is stored on a worker first, and `then` runs once it was taken.
    void _accept_playlist(Playlist playlist,
                          std::optional<std::map<std::string, std::string>> provider = {},
                          std::function<void(WindowImpl &)> then = {});
    // Downloads a playlist address on a worker and accepts it.
    void import_address(const std::string &url);
    // The stored profile and password, or nothing once the user was told
    // why and the provider dialog opened.
    std::optional<WindowImpl::ProviderAccess> _provider_access();
    // Reloads the provider's catalogue on a worker, keeping the view.
    void _refresh_provider_catalog();
    bool refreshing() const { return _refreshing_catalog; }
    // The series view of a provider series.
    void show_series(const Channel &series);
    void dispose();

    // The window's store, shared with the workers, which may outlive it.
    const std::shared_ptr<CredentialStore> &credentials() const { return _credentials; }
    const std::shared_ptr<const XtreamClient> &client() const { return _client; }
    // Tests shorten the provider's time-outs.
    void set_client(std::shared_ptr<const XtreamClient> client) { _client = std::move(client); }
    ProviderDialog *provider_dialog() const { return _provider_dialog.get(); }
    void _forget_provider_dialog(ProviderDialog *dialog);
    // The provider dialog's worker connected; `session_only` when the
    // password was to be remembered but did not reach the secret store.
    void _provider_connected(XtreamResult result, bool session_only);
    // Files dropped on the window (their local paths, of `dropped` files).
    void _drop_files(const std::vector<std::string> &paths, int dropped);

  private:
    // Runs a file dialog with its one filter; the chosen local file is
    // imported as a playlist or opened as a video.
    void _open_one_file(GtkFileDialog *dialog, GtkFileFilter *filter, bool video);
    void _set_refreshing(bool refreshing);
    // Imports a playlist file opened from the desktop or dropped, asking
    // first when it would replace a provider account's catalogue.
    void _import_file_asking(const std::string &path);
    // Hands the catalogue to the library's worker; `after` gets whether it
    // was taken, once it is stored (a failure was told to the user already).
    void _replace_catalog(Playlist playlist, std::optional<ProviderProfile> provider,
                          std::function<void(SourcesController &, bool taken)> after);
    void _playlist_taken();
    void _replace_keeping_view(XtreamResult result);

    WindowImpl &_window;
    GObjectPtr<GtkFileDialog> _file_dialog;
    GObjectPtr<GtkFileDialog> _video_dialog;
    std::shared_ptr<CredentialStore> _credentials;
    std::shared_ptr<const XtreamClient> _client;
    std::shared_ptr<ProviderDialog> _provider_dialog;
    bool _refreshing_catalog = false;
};

} // namespace orvalis
