/*
 * Joins the download manager to the window: it queues, plays, removes and locates downloads and
 * brings the manager's reports back to the page. Worker reports collect in a shared slot, one
 * entry per item, and a single posted call empties it on the main thread, where a report updates
 * one strip row or rebuilds the rows. Answers that arrive later, from a dialog or from the thread
 * that deletes a file, depend on the window's token still being current. `shutdown` stops the
 * manager and `dispose` lets go of the widgets; each works once, and reports drained after
 * `dispose` are dropped.
 */
#include "app/downloads/downloads_controller.h"
#include "downloads/download_manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include <time.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include "app/downloads/download_strip.h"
#include "app/downloads/local_library_view.h"
#include "app/shell/application.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "base/timing.h"
#include "downloads/download_error.h"
#include "downloads/download_naming.h"
#include "downloads/download_notice.h"
#include "downloads/download_texts.h"
#include "providers/credential_store.h"
#include "providers/stream_url.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace orvalis {

namespace {

// The main thread's own CPU time: on a loaded machine the wall time of an
// idle also counts the time others had the processor.
int64_t thread_cpu_ns()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

// The newest report of each item and whether the list changed, written by
// the manager's workers; one idle drains it, so a fast transfer never floods
// the main loop.
struct DownloadsController::ChangeSlot {
    // Held for each access to the fields below, by the reporting workers and by the main thread
    // that empties them.
    std::mutex mutex;
    // Ids in the order they were first reported since the last drain, one for each key of `items`.
    std::vector<std::string> order;
    std::map<std::string, DownloadItem> items;
    bool list_changed = false;
    // True from the moment a drain is posted until it has emptied the slot; meanwhile further
    // reports post nothing.
    bool pending = false;
};

DownloadsController::DownloadsController(WindowImpl &window)
    : _window(window), _credentials(window.credentials()), _slot(std::make_shared<ChangeSlot>())
{
    _play = [this](const Channel &entry, const std::string &parent) {
        _window.play(entry, parent);
    };
    Library &library = _window.library();
    DownloadOptions options;
    options.root = _download_root();
    options.organize = library.download_organize;
    options.concurrency = library.download_concurrency;
    auto [movies, series] = _download_folder_names();
    options.movies_dirname = movies;
    options.series_dirname = series;

    // The resolver runs on workers: it reads a copy of the provider profile
    // and the credential store, never the window.
    std::weak_ptr<CredentialStore> credentials = _credentials;
    auto provider = [&library] { return library.provider(); };
    auto resolve = [credentials, provider](const std::string &source) -> std::string {
        if (source.rfind("xtream://", 0) != 0)
            return source;
        auto profile = provider();
        auto store = credentials.lock();
        if (!profile || !store || profile->count("kind") == 0 || profile->at("kind") != "xtream")
            return {};
        auto server = profile->find("server");
        auto user = profile->find("username");
        if (server == profile->end() || user == profile->end())
            return {};
        std::string password = store->lookup(server->second, user->second);
        if (password.empty())
            return {};
        return resolve_stream_url(source, *profile, password);
    };
    // The callback shares ownership of the slot, so the slot lasts as long as the callback does,
    // even if the controller's own pointer goes first.
    auto slot = _slot;
    auto token = _window.token();
    auto *idles = &_change_idles;
    auto notify = [this, slot, token, idles](const std::optional<DownloadItem> &item) {
        {
            std::lock_guard lock(slot->mutex);
            // A report without an item says that the list itself changed.
            if (!item) {
                slot->list_changed = true;
            } else {
                // A newer report replaces the waiting one and keeps its place in `order`, so only
                // the last state of a fast transfer reaches the page.
                auto [it, fresh] = slot->items.insert_or_assign(item->id, *item);
                if (fresh)
                    slot->order.push_back(item->id);
            }
            if (slot->pending)
                return;
            slot->pending = true;
        }
        // Counts posted drains, not reports: ten reports made before the main loop gets to the
        // drain add one.
        ++*idles;
        post_to_main(
            token, [this] { _apply_download_changes(); }, true);
    };
    _manager = DownloadManager::create(library.downloads_path, resolve, notify, options);
    _manager->set_save_failed(
        [this](const std::string &message) { _window.post_toast(message, 5); });
    if (toasts_available(APP_ID))
        _toasts = std::make_unique<ToastService>(APP_ID);
    _page = _build_page();
    _install_app_action();
}

DownloadsController::~DownloadsController()
{
    // After an explicit `shutdown` this does nothing; otherwise the manager is stopped with a
    // timeout of zero.
    shutdown(0.0);
}

void DownloadsController::load()
{
    _manager->load(_window.library().download_autoresume);
}

void DownloadsController::shutdown(double timeout_seconds)
{
    if (_shut_down)
        return;
    _shut_down = true;
    _manager->shutdown(timeout_seconds);
}

void DownloadsController::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    GtkApplication *app = gtk_window_get_application(_window.gobj());
    // The name is looked up and compared first, because another object may have registered its own
    // action under it since; that one must stay.
    if (_app_action && app &&
        g_action_map_lookup_action(G_ACTION_MAP(app), "play-download") == G_ACTION(_app_action))
        g_action_map_remove_action(G_ACTION_MAP(app), "play-download");
    g_clear_object(&_app_action);
    // Without this, a row that outlives the controller would write null into a field that no
    // longer exists when it is destroyed.
    if (_preferences_folder_row)
        g_object_remove_weak_pointer(G_OBJECT(_preferences_folder_row),
                                     reinterpret_cast<gpointer *>(&_preferences_folder_row));
    _preferences_folder_row = nullptr;
    if (_strip)
        _strip->dispose();
    if (_library)
        _library->dispose();
    // Leaves `_page` null, which `_apply_download_change` checks before it touches the strip.
    g_clear_object(&_page);
}

fs::path DownloadsController::_download_root() const
{
    const std::string &stored = _window.library().download_dir;
    return stored.empty() ? default_download_dir() : fs::path(stored);
}

std::pair<std::string, std::string> DownloadsController::_download_folder_names() const
{
    const Library &library = _window.library();
    // Each name falls back on its own: with only the films folder set, the series folder still
    // gets the translated default.
    return {library.download_movies_dir.empty() ? _("Películas") : library.download_movies_dir,
            library.download_series_dir.empty() ? _("Series") : library.download_series_dir};
}

// Runs before downloads are queued. While a name is unset it comes from the translation and would
// change with the interface language, so the names in use are handed to the library to be
// remembered. Once both are set there is nothing to do.
void DownloadsController::_remember_download_folders()
{
    Library &library = _window.library();
    if (!library.download_movies_dir.empty() && !library.download_series_dir.empty())
        return;
    auto [movies, series] = _download_folder_names();
    library.remember_download_folders(movies, series);
    // The fields are read again because the call above may have filled them; one that is still
    // empty gets the translated name.
    _manager->set_folders(
        library.download_movies_dir.empty() ? movies : library.download_movies_dir,
        library.download_series_dir.empty() ? series : library.download_series_dir);
}

void DownloadsController::_apply_download_changes()
{
    std::vector<DownloadItem> items;
    bool list_changed = false;
    {
        // The lock covers only the moving out of the reports, so workers do not wait while widgets
        // are being changed.
        std::lock_guard lock(_slot->mutex);
        for (const auto &id : _slot->order)
            items.push_back(std::move(_slot->items[id]));
        _slot->order.clear();
        _slot->items.clear();
        list_changed = std::exchange(_slot->list_changed, false);
        // Reset under the same lock that empties the slot. If it were done after unlocking, a
        // report arriving in between would see a drain still pending, post none and sit there
        // until some later report.
        _slot->pending = false;
    }
    if (_disposed)
        return;
    int64_t start = timing_now_ns();
    int64_t cpu_start = thread_cpu_ns();
    {
        TimingScope timing("download changes");
        // The list change goes first, so that the single reports are compared with rows that
        // already match the new list.
        if (list_changed)
            _apply_download_change(std::nullopt);
        for (const auto &item : items)
            _apply_download_change(item);
    }
    // Keeps the slowest drain so far in milliseconds: 2,500,000 ns counts as 2.5. Wall time and
    // CPU time are kept apart and may come from different drains.
    _longest_change_ms = std::max(_longest_change_ms, double(timing_now_ns() - start) / 1e6);
    _longest_change_cpu_ms =
        std::max(_longest_change_cpu_ms, double(thread_cpu_ns() - cpu_start) / 1e6);
}

void DownloadsController::_apply_download_change(const std::optional<DownloadItem> &item)
{
    if (!_page)
        return;
    bool rebuilt = false;
    if (!item) {
        _rebuild_download_rows(true);
        rebuilt = true;
    } else {
        bool has_row = _strip->contains(item->id);
        bool done = item->status == STATUS_DONE;
        // The strip lists unfinished items only, so the two flags should differ. Both true means
        // the item has just finished and must leave the strip; both false means an unfinished item
        // has no row yet. Either way the rows are rebuilt. A finished item without a row needs no
        // row work.
        if (has_row == done) {
            _rebuild_download_rows(true);
            rebuilt = true;
        } else if (has_row) {
            // Has to be read before `update`, which overwrites the strip's copy and with it the
            // old status.
            bool status_changed = _strip->status_of(item->id) != item->status;
            _strip->update(*item, _manager->suspended());
            // The caption and the clear button follow statuses, not bytes.
            if (status_changed)
                _refresh_strip_summary(_manager->items());
        }
        // The insertion succeeds only for an id not yet in the set, so a repeated report of a
        // finished item does not announce it again.
        if (done && _announced.insert(item->id).second)
            _announce_download(*item);
    }
    // A rebuild told the listeners already.
    if (!rebuilt)
        _update_indicator();
}

void DownloadsController::_update_indicator()
{
    for (const auto &listener : _listeners)
        listener();
}

size_t DownloadsController::active_count() const
{
    return _manager->active_count();
}

std::string DownloadsController::badge_tooltip() const
{
    return downloads_badge_tooltip(active_count());
}

std::string DownloadsController::subtitle() const
{
    return downloads_subtitle(_manager->items());
}

void DownloadsController::enter_page()
{
    _rebuild_download_rows();
    _update_indicator();
    _withdraw_all_download_notices();
}

void DownloadsController::_queued_toast(const std::string &message)
{
    _window.toast(message, 4, _("Ver biblioteca"), [this] { open_view(); });
}

void DownloadsController::queue_download(const Channel &entry, const Channel *series,
                                         const std::string &series_name)
{
    // Stands in for the series when the caller knows just its name. `series` may point at it, so
    // it has to live until the request is built.
    Channel stand_in;
    if (!series && !series_name.empty()) {
        stand_in.name = series_name;
        stand_in.url = "";
        stand_in.content_type = "series";
        series = &stand_in;
    }
    if (entry.is_adult() && !_window.library().show_adult) {
        _window.toast(_("Este contenido está bloqueado por la protección para adultos."), 5);
        return;
    }
    DownloadRequest request;
    // An entry that cannot be turned into a request ends here with the error's own text, before
    // the folder names are remembered or the queue is touched.
    try {
        request = request_for(entry, series);
    } catch (const DownloadError &error) {
        _window.toast(error.what(), 5);
        return;
    }
    if (entry.url.rfind("xtream://", 0) == 0 && !_window.provider_access())
        return;
    // Comes before `enqueue`, so the manager has the folder names when it receives the request.
    _remember_download_folders();
    try {
        _manager->enqueue(request);
    } catch (const DownloadError &error) {
        _window.toast(error.what(), 4);
        return;
    }
    _queued_toast(_("Descarga en cola"));
    _update_indicator();
}

void DownloadsController::download_season(const Channel &series,
                                          const std::vector<Channel> &episodes)
{
    _remember_download_folders();
    size_t queued = 0;
    // Each episode is tried by itself, so one refusal does not stop the rest: of ten episodes with
    // three already listed, seven are queued and the toast says seven. When none gets in, the
    // other message is shown.
    for (const auto &episode : episodes) {
        try {
            _manager->enqueue(request_for(episode, &series));
            ++queued;
        } catch (const DownloadError &) {
            // Already listed or not downloadable: the count says what came in.
        }
    }
    if (queued > 0)
        _queued_toast(orvalis::format(
            _n("{count} episodio en cola", "{count} episodios en cola", (long long)queued), "count",
            std::to_string(queued)));
    else
        _window.toast(_("Esa temporada ya está en la lista de descargas."), 4);
    _update_indicator();
}

void DownloadsController::play_download(const std::string &id)
{
    _window.present();
    _withdraw_download_notice(id);
    auto item = _manager->find(id);
    std::string path = item ? _manager->local_path(id) : std::string();
    if (!item || path.empty()) {
        _window.toast(_("El archivo descargado ya no está en la carpeta."), 5);
        return;
    }
    const Catalog &catalog = _window.library().channels();
    // The catalogue's own entry is preferred, so playback gets everything the catalogue knows
    // about it. The search goes through the entries one by one and builds a channel for each until
    // the id matches.
    for (size_t i = 0; i < catalog.size(); ++i) {
        Channel entry = catalog[i].channel();
        if (entry.id() == id) {
            _play(entry, item->series);
            return;
        }
    }
    // The item is no longer in the catalogue, or was never there, so a channel is made from the
    // download record and points at the local file. It keeps the download's id.
    Channel file;
    file.name = item->title;
    file.url = file_uri(path);
    file.group = item->season.empty() ? _("Biblioteca local") : item->season;
    file.content_type = item->kind;
    file.set_id(item->id);
    _play(file, item->series);
}

void DownloadsController::remove_download(const std::string &id)
{
    auto item = _manager->find(id);
    if (!item)
        return;
    // An imported item only leaves the list: the second argument is false, so its file is not
    // deleted, and no question is asked.
    if (item->imported) {
        _manager->remove(id, false);
        _withdraw_download_notice(id);
        _window.toast(_("Se quitó de la lista. El archivo sigue en su carpeta."), 4);
        return;
    }
    std::error_code error;
    // The question is about a finished file on disk. If the download is unfinished or its file is
    // gone, the entry is dropped at once. The error code keeps an unreadable path from throwing;
    // it then counts as no file.
    if (item->status != STATUS_DONE || !fs::is_regular_file(item->path, error)) {
        _manager->remove(id, false);
        _withdraw_download_notice(id);
        return;
    }
    _ask_remove(*item);
}

void DownloadsController::_ask_remove(const DownloadItem &item)
{
    std::string folder = display_path(fs::path(item.path).parent_path());
    std::string body = orvalis::format(
        orvalis::format(_("«{title}» está guardada en {folder}. Puedes quitarla solo de la lista y "
                          "conservar el archivo, o borrarlo también del disco."),
                        "title", item.title),
        "folder", folder);
    AdwDialog *dialog = adw_alert_dialog_new(_("Quitar de las descargas").c_str(), body.c_str());
    AdwAlertDialog *alert = ADW_ALERT_DIALOG(dialog);
    adw_alert_dialog_add_response(alert, "cancel", _("Cancelar").c_str());
    adw_alert_dialog_add_response(alert, "list", _("Quitar de la lista").c_str());
    adw_alert_dialog_add_response(alert, "disk", _("Borrar el archivo").c_str());
    adw_alert_dialog_set_response_appearance(alert, "disk", ADW_RESPONSE_DESTRUCTIVE);
    // Enter takes the choice that keeps the file, and closing the dialog counts as cancelling, so
    // deleting needs a deliberate click.
    adw_alert_dialog_set_default_response(alert, "list");
    adw_alert_dialog_set_close_response(alert, "cancel");
    struct Ask {
        Lifetime::Token token;
        DownloadsController *self;
        std::string id;
    };
    // Owned by the signal connection, whose destroy notify deletes it when the handler goes away,
    // whether or not an answer came.
    auto *ask = new Ask{_window.token(), this, item.id};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](AdwAlertDialog *, const char *response, Ask *ask) {
            // When the token is no longer current, `self` may be gone and must not be touched.
            if (!ask->token.is_current())
                return;
            std::string answer = response ? response : "";
            if (answer != "list" && answer != "disk")
                return;
            guarded(G_LOG_DOMAIN, "remove download", [&] {
                DownloadsController *self = ask->self;
                // Looked up again because the download may have changed or left the list while the
                // dialog was open.
                std::optional<DownloadItem> item = self->_manager->find(ask->id);
                // The manager does the whole job when the file is to be kept, when the item has
                // gone, or when it is active again; for an active item it also has to handle the
                // deletion, since a transfer may be using the file.
                if (answer == "list" || !item || item->is_active()) {
                    self->_removed(ask->id, self->_manager->remove(ask->id, answer == "disk"),
                                   answer == "disk");
                    return;
                }
                // Deleting a film of a few GiB keeps the file system busy for
                // tens of milliseconds: not on the window's thread.  The thread
                // touches the file only; the list changes back here.
                std::thread([token = ask->token, self, id = ask->id, path = item->path] {
                    bool deleted = false;
                    guarded(G_LOG_DOMAIN, "delete download", [&] {
                        std::error_code error;
                        fs::remove(path, error);
                        // A file that is already missing counts as deleted, so its entry can still
                        // leave the list.
                        deleted = !error || error == std::errc::no_such_file_or_directory;
                    });
                    post_to_main(token, [self, id, deleted] {
                        // The entry goes only after the file has gone. If the deletion failed,
                        // `remove` is not called, the item stays listed and `_removed` shows the
                        // error.
                        self->_removed(id, deleted && self->_manager->remove(id, false), true);
                    });
                }).detach();
            });
        }),
        ask, [](gpointer data, GClosure *) { delete static_cast<Ask *>(data); }, GConnectFlags(0));
    adw_dialog_present(dialog, GTK_WIDGET(_window.gobj()));
}

void DownloadsController::_removed(const std::string &id, bool removed, bool from_disk)
{
    if (!removed) {
        _window.toast(_("No se pudo borrar el archivo. Puede que otro programa lo tenga abierto."),
                      5);
        return;
    }
    _withdraw_download_notice(id);
    if (from_disk)
        _window.toast(_("Archivo borrado del disco"), 4);
}

void DownloadsController::open_download_folder(const std::string &id)
{
    // An empty id asks for the download folder itself, and so does an id that is not listed.
    std::optional<DownloadItem> item = id.empty() ? std::nullopt : _manager->find(id);
    std::error_code error;
    auto failed = [this] { _window.toast(_("No se pudo abrir la carpeta de descargas."), 4); };
    if (item && fs::is_regular_file(item->path, error)) {
        auto file = adopt(g_file_new_for_path(item->path.c_str()));
        auto launcher = adopt(gtk_file_launcher_new(file.get()));
        gtk_file_launcher_open_containing_folder(launcher.get(), _window.gobj(),
                                                 _window.cancellable(), nullptr, nullptr);
        return;
    }
    fs::path folder = item ? fs::path(item->path).parent_path() : _download_root();
    // The folder is created when missing, so there is something to open before the first download
    // has arrived.
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error)) {
        failed();
        return;
    }
    auto file = adopt(g_file_new_for_path(folder.c_str()));
    auto launcher = adopt(gtk_file_launcher_new(file.get()));
    gtk_file_launcher_launch(launcher.get(), _window.gobj(), _window.cancellable(), nullptr,
                             nullptr);
}

void DownloadsController::choose_download_folder(AdwActionRow *row)
{
    // The previous row has to be released before the field is reused, or its destruction would
    // later clear the pointer to the new row.
    if (_preferences_folder_row)
        g_object_remove_weak_pointer(G_OBJECT(_preferences_folder_row),
                                     reinterpret_cast<gpointer *>(&_preferences_folder_row));
    _preferences_folder_row = row;
    // GObject sets the field to null when the row is destroyed, so an answer that comes after the
    // preferences have closed finds no row instead of a dangling one.
    if (row)
        g_object_add_weak_pointer(G_OBJECT(row),
                                  reinterpret_cast<gpointer *>(&_preferences_folder_row));
    auto dialog = adopt(gtk_file_dialog_new());
    gtk_file_dialog_set_title(dialog.get(), _("Carpeta de descargas").c_str());
    auto start = adopt(g_file_new_for_path(_download_root().c_str()));
    gtk_file_dialog_set_initial_folder(dialog.get(), start.get());
    struct Choice {
        Lifetime::Token token;
        DownloadsController *self;
    };
    gtk_file_dialog_select_folder(
        dialog.get(), _window.gobj(), _window.cancellable(),
        +[](GObject *source, GAsyncResult *result, gpointer data) {
            // Takes ownership first, so the early returns below free the choice as well. The
            // callback also runs when the dialog is dismissed or cancelled.
            std::unique_ptr<Choice> choice(static_cast<Choice *>(data));
            GError *error = nullptr;
            auto folder = adopt(
                gtk_file_dialog_select_folder_finish(GTK_FILE_DIALOG(source), result, &error));
            // Dismissing the dialog is reported as an error too, so it is freed without a message.
            if (error)
                g_error_free(error);
            if (!folder || !choice->token.is_current())
                return;
            GCharPtr path(g_file_get_path(folder.get()));
            // A location that has no local path cannot hold downloads and is ignored.
            if (!path)
                return;
            guarded(G_LOG_DOMAIN, "download folder",
                    [&] { choice->self->_accept_download_folder(path.get()); });
        },
        new Choice{_window.token(), this});
}

void DownloadsController::_accept_download_folder(const std::string &path)
{
    std::error_code error;
    // The folder must exist and be writable by this process; otherwise the previous setting stays
    // as it was.
    if (!fs::is_directory(path, error) || g_access(path.c_str(), W_OK) != 0) {
        _window.toast(_("No se puede escribir en esa carpeta. Elige otra."), 5);
        return;
    }
    Library &library = _window.library();
    library.remember_download_dir(path);
    // `_download_root` reads the stored setting, so the new folder has to be remembered before
    // this line.
    _manager->set_root(_download_root());
    _refresh_header();
    std::string shown = display_path(path);
    if (_preferences_folder_row)
        adw_action_row_set_subtitle(_preferences_folder_row, shown.c_str());
    _window.toast(orvalis::format(_("Las descargas se guardarán en {folder}"), "folder", shown), 4);
}

std::map<std::string, std::string> DownloadsController::states() const
{
    return _manager->states();
}

// Gives a path only for a finished item whose local file the manager can still name; an unknown
// id, another status or an empty path all give no value.
std::optional<std::string> DownloadsController::downloaded_file(const std::string &id)
{
    auto item = _manager->find(id);
    if (!item || item->status != STATUS_DONE)
        return std::nullopt;
    std::string path = _manager->local_path(id);
    if (path.empty())
        return std::nullopt;
    return path;
}

void DownloadsController::suspend()
{
    _manager->suspend();
    // Queued rows now say they wait for the playback.
    _rebuild_download_rows();
}

void DownloadsController::release()
{
    _manager->release();
    _rebuild_download_rows();
}

void DownloadsController::resume_awaiting_account()
{
    // Only items waiting for an account are resumed; those stopped for another reason stay as they
    // are.
    for (const auto &item : _manager->items())
        if (item.waits_for_account())
            _manager->resume(item.id);
}

void DownloadsController::open_link(const std::string &uri)
{
    LinkRequest link = parse_link(uri, LINK_SCHEME);
    if (!link.ours)
        return;
    if (link.play) {
        // The link carries a token, not an id, so the token of each item is worked out and
        // compared. When none matches, for instance because the item was removed, the download
        // view opens instead.
        for (const auto &item : _manager->items())
            if (notice_token(item.id) == *link.play) {
                play_download(item.id);
                return;
            }
    }
    _window.present();
    open_view();
}

void DownloadsController::open_view()
{
    _window.show_library();
    // A registered opener replaces the rest: neither the stack nor `enter_page` is touched here.
    if (_view_opener) {
        _view_opener();
        return;
    }
    // Wherever the page was placed, its stack shows it.
    if (GtkWidget *parent = gtk_widget_get_parent(_page); parent && GTK_IS_STACK(parent))
        gtk_stack_set_visible_child(GTK_STACK(parent), _page);
    enter_page();
}

// Returns true when the window may close now. With active downloads it shows a question and
// returns false, which keeps the window open. Confirming sets `_close_confirmed` and closes the
// window again, and that second call passes at the first check.
bool DownloadsController::allow_close()
{
    size_t active = active_count();
    if (active == 0 || _close_confirmed)
        return true;
    std::string body =
        orvalis::format(_n("{count} descarga se pausará y podrás continuarla al volver a "
                           "abrir Orvalis.",
                           "{count} descargas se pausarán y podrás continuarlas al volver "
                           "a abrir Orvalis.",
                           (long long)active),
                        "count", std::to_string(active));
    AdwAlertDialog *alert = _destructive_question(
        _("Hay descargas en curso"), body, _("Seguir descargando"), "close", _("Salir y pausar"));
    AdwDialog *dialog = ADW_DIALOG(alert);
    struct Ask {
        Lifetime::Token token;
        DownloadsController *self;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](AdwAlertDialog *, const char *response, Ask *ask) {
            // Any answer other than "close" leaves the downloads running and the flag unset, so
            // the next attempt asks again.
            if (!ask->token.is_current() || g_strcmp0(response, "close") != 0)
                return;
            ask->self->_close_confirmed = true;
            // From idle, once the dialog is gone: while a dialog is shown,
            // closing the window only closes the dialog.
            DownloadsController *self = ask->self;
            post_to_main(ask->token, [self] { gtk_window_close(self->_window.gobj()); });
        }),
        new Ask{_window.token(), this},
        [](gpointer data, GClosure *) { delete static_cast<Ask *>(data); }, GConnectFlags(0));
    adw_dialog_present(dialog, GTK_WIDGET(_window.gobj()));
    return false;
}

std::string DownloadsController::root_display_path() const
{
    return display_path(_download_root());
}

} // namespace orvalis
