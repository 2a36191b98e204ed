#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <adwaita.h>

#include "catalog/channel.h"
#include "downloads/download_item.h"
#include "downloads/local_library.h"

namespace orvalis {

class WindowImpl;
class DownloadManager;
class DownloadStrip;
class LocalLibraryView;
class CredentialStore;
class ToastService;

// The downloads area: the window's DownloadManager, the page with the
// download strip and the local library, the change path from the manager's
// workers to the widgets, completion notices, links, and the question
// before closing while downloads run.
class DownloadsController
{
  public:
    explicit DownloadsController(WindowImpl &window);
    ~DownloadsController();
    DownloadsController(const DownloadsController &) = delete;
    DownloadsController &operator=(const DownloadsController &) = delete;

    // The page (the "downloads" view of the catalogue); the controller keeps
    // a reference until dispose, the stack that shows it another.
    GtkWidget *widget() const { return _page; }
    DownloadManager &manager() { return *_manager; }
    const DownloadManager &manager() const { return *_manager; }

    // Reads downloads.json, resuming interrupted downloads when the setting
    // asks; the window's last step of start-up.
    void load();
    // Running transfers stop and are stored as queued.
    void shutdown(double timeout_seconds);
    void dispose();

    // Called on the main loop whenever the download list or an item
    // changed: the sidebar badge and page subtitle, the card pills and the
    // player page's download button read their state again.
    void add_change_listener(std::function<void()> changed)
    {
        _listeners.push_back(std::move(changed));
    }
    // How the catalogue shows its "downloads" view (sidebar selection);
    // without one, the stack holding the page shows it.
    void set_view_opener(std::function<void()> opener) { _view_opener = std::move(opener); }
    size_t active_count() const;
    std::string badge_tooltip() const;
    std::string subtitle() const;
    // Entering the view: rows rebuilt, pending notices withdrawn.
    void enter_page();
    // From anywhere ("Ver biblioteca", links): leaves the player, shows the page.
    void open_view();

    void queue_download(const Channel &entry, const Channel *series = nullptr,
                        const std::string &series_name = {});
    void download_season(const Channel &series, const std::vector<Channel> &episodes);
    void play_download(const std::string &id);
    void remove_download(const std::string &id);
    void open_download_folder(const std::string &id = {});
    // `row` is the preferences folder row when the choice started there.
    void choose_download_folder(AdwActionRow *row = nullptr);
    std::map<std::string, std::string> states() const;
    std::optional<std::string> downloaded_file(const std::string &id);
    void suspend();
    void release();
    // The provider account is connected again: downloads that waited for
    // its password go on.
    void resume_awaiting_account();

    // "orvalis:" links handed over by the desktop.
    void open_link(const std::string &uri);
    // True when the window may close now; otherwise asks and closes it
    // again on "Salir y pausar".
    bool allow_close();

    // The folder row subtitle of the preferences dialog.
    std::string root_display_path() const;

    // Seams for the tests of this area: playback belongs to the player
    // area, and the idle count is the figure the change path is held to.
    void set_player(std::function<void(const Channel &, const std::string &)> play)
    {
        _play = std::move(play);
    }
    uint64_t change_idles() const { return _change_idles.load(); }
    // The longest time one idle spent applying changes, in milliseconds:
    // the share of a main-loop stall that is this area's own.
    double longest_change_ms() const { return _longest_change_ms; }
    // The same in the main thread's CPU time.
    double longest_change_cpu_ms() const { return _longest_change_cpu_ms; }

  private:
    struct ChangeSlot;

    std::filesystem::path _download_root() const;
    std::pair<std::string, std::string> _download_folder_names() const;
    void _remember_download_folders();
    std::string _resolve_download_url(const std::string &source) const;
    void _on_download_changed(const std::optional<DownloadItem> &item);
    void _apply_download_changes();
    void _apply_download_change(const std::optional<DownloadItem> &item);
    void _update_indicator();
    void _queued_toast(const std::string &message);

    // Page (downloads_page.cpp).
    GtkWidget *_build_page();
    GtkWidget *_build_header();
    void _refresh_header();
    void _accept_download_folder(const std::string &path);
    // `library_if_changed`: the local library is filled again only when its
    // items differ from the last fill (a change of the download list that
    // only touched the strip).
    void _rebuild_download_rows(bool library_if_changed = false);
    void _refresh_strip_summary(const std::vector<DownloadItem> &items);
    void _open_local(const LibraryEntry &entry);
    void _ask_remove(const DownloadItem &item);
    // What the user sees once a removal is done, or failed.
    void _removed(const std::string &id, bool removed, bool from_disk);

    // Notices (download_notices.cpp).
    void _install_app_action();
    void _announce_download(const DownloadItem &item);
    void _withdraw_download_notice(const std::string &id);
    void _withdraw_all_download_notices();

    WindowImpl &_window;
    std::shared_ptr<CredentialStore> _credentials;
    std::shared_ptr<DownloadManager> _manager;
    std::shared_ptr<ChangeSlot> _slot;
    std::unique_ptr<ToastService> _toasts;
    std::function<void(const Channel &, const std::string &)> _play;
    std::vector<std::function<void()>> _listeners;
    std::function<void()> _view_opener;
    std::atomic<uint64_t> _change_idles{0};
    double _longest_change_ms = 0;
    double _longest_change_cpu_ms = 0;
    std::set<std::string> _announced;
    std::set<std::string> _pending_notices;
    GSimpleAction *_app_action = nullptr;
    bool _shut_down = false;
    bool _close_confirmed = false;
    bool _disposed = false;

    // Widgets, owned by the page.
    GtkWidget *_page = nullptr;
    GtkWidget *_folder_label = nullptr;
    GtkWidget *_clear_button = nullptr;
    GtkWidget *_empty_page = nullptr;
    std::unique_ptr<DownloadStrip> _strip;
    std::unique_ptr<LocalLibraryView> _library;
    std::string _library_filled_with; // what the last fill's items were
    AdwActionRow *_preferences_folder_row = nullptr;
};

} // namespace orvalis
