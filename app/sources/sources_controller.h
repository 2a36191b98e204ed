#pragma once

#include <map>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "base/gobject_ptr.h"
#include "catalog/playlist.h"

namespace orvalis {

class WindowImpl;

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
    void show_file_dialog();
    void show_url_dialog();
    void open_path(const std::string &path);
    void import_file(const std::string &path);
    // Makes `playlist` the catalogue and says what came in.
    void _accept_playlist(Playlist playlist,
                          std::optional<std::map<std::string, std::string>> provider = {});
    // Downloads a playlist address on a worker and accepts it.
    void import_address(const std::string &url);
    void dispose();

  private:
    WindowImpl &_window;
    GObjectPtr<GtkFileDialog> _file_dialog;
};

} // namespace orvalis
