#include "app/sources/sources_controller.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include <adwaita.h>

#include "app/catalog/catalog_page.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/window_action.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"
#include "catalog/m3u_reader.h"

namespace orvalis {

namespace {

bool has_playlist_extension(const std::string &path)
{
    auto ends_with = [&](const char *suffix) {
        size_t n = strlen(suffix);
        return path.size() >= n && g_ascii_strcasecmp(path.c_str() + path.size() - n, suffix) == 0;
    };
    return ends_with(".m3u") || ends_with(".m3u8");
}

// What an async dialog call carries back: the window's token, checked before
// anything is touched, since the call may end after the window is gone.
struct Pending {
    Lifetime::Token token;
    WindowImpl *window;
};

} // namespace

SourcesController::SourcesController(WindowImpl &window) : _window(window) {}

void SourcesController::dispose()
{
    // The window's cancellable is cancelled by now: an open file dialog
    // closes and its callback finds the window gone.
    _file_dialog.reset();
}

void SourcesController::install(GtkWidget *target)
{
    GtkDropTarget *drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    g_signal_connect(
        drop, "drop",
        G_CALLBACK(+[](GtkDropTarget *drop, const GValue *value, double, double) -> gboolean {
            WindowImpl *window =
                WindowImpl::of(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(drop)));
            if (!window)
                return FALSE;
            auto *files = static_cast<GSList *>(g_value_get_boxed(value));
            std::vector<std::string> paths;
            for (GSList *l = files; l; l = l->next) {
                if (GCharPtr path{g_file_get_path(G_FILE(l->data))})
                    paths.emplace_back(path.get());
            }
            auto playlist = std::find_if(paths.begin(), paths.end(), has_playlist_extension);
            if (playlist == paths.end())
                // Videos are listed by the download manager,
                // which is not part of the window yet.
                return FALSE;
            std::string path = *playlist;
            return guarded(G_LOG_DOMAIN, "drop", [&] { window->sources().import_file(path); });
        }),
        nullptr);
    gtk_widget_add_controller(target, GTK_EVENT_CONTROLLER(drop));
}

void SourcesController::install_actions()
{
    static const GActionEntry entries[] = {
        {"provider", nullptr, nullptr, nullptr, nullptr, {}},
        {"open",
         window_action<[](WindowImpl &w) { w.sources().show_file_dialog(); }>,
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"video", nullptr, nullptr, nullptr, nullptr, {}},
        {"url",
         window_action<[](WindowImpl &w) { w.sources().show_url_dialog(); }>,
         nullptr,
         nullptr,
         nullptr,
         {}},
    };
    add_window_actions(_window.gobj(), entries, G_N_ELEMENTS(entries));
}

void SourcesController::show_file_dialog()
{
    if (_file_dialog)
        return;
    // GtkFileDialog is the non-deprecated native chooser (portal on Linux).
    _file_dialog = adopt(gtk_file_dialog_new());
    GtkFileDialog *dialog = _file_dialog.get();
    gtk_file_dialog_set_title(dialog, _("Abrir lista IPTV").c_str());
    gtk_file_dialog_set_accept_label(dialog, _("Abrir").c_str());
    gtk_file_dialog_set_modal(dialog, true);
    auto filter = adopt(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), _("Listas M3U").c_str());
    gtk_file_filter_add_pattern(filter.get(), "*.m3u");
    gtk_file_filter_add_pattern(filter.get(), "*.m3u8");
    auto filters = adopt(g_list_store_new(GTK_TYPE_FILE_FILTER));
    g_list_store_append(filters.get(), filter.get());
    gtk_file_dialog_set_filters(dialog, G_LIST_MODEL(filters.get()));
    gtk_file_dialog_set_default_filter(dialog, filter.get());
    gtk_file_dialog_open(
        dialog, _window.gobj(), _window.cancellable(),
        [](GObject *source, GAsyncResult *result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
            auto file =
                adopt(gtk_file_dialog_open_finish(GTK_FILE_DIALOG(source), result, nullptr));
            if (!pending->token.is_current())
                return;
            SourcesController &self = pending->window->sources();
            self._file_dialog.reset();
            GCharPtr local(file ? g_file_get_path(file.get()) : nullptr);
            if (local)
                guarded(G_LOG_DOMAIN, "file dialog",
                        [&] { self.import_file(std::string(local.get())); });
        },
        new Pending{_window.token(), &_window});
}

void SourcesController::show_url_dialog()
{
    AdwDialog *dialog =
        adw_alert_dialog_new(_("Importar desde una URL").c_str(),
                             _("Pega la dirección completa de una lista M3U o M3U8.").c_str());
    GtkWidget *entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), _("https://ejemplo.com/lista.m3u").c_str());
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_URL);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), true);
    gtk_widget_set_margin_top(entry, px(8));
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Dirección de la lista").c_str(), -1);
    adw_alert_dialog_set_extra_child(ADW_ALERT_DIALOG(dialog), entry);
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(dialog), "cancel", _("Cancelar").c_str());
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(dialog), "import", _("Importar").c_str());
    adw_alert_dialog_set_response_appearance(ADW_ALERT_DIALOG(dialog), "import",
                                             ADW_RESPONSE_SUGGESTED);
    adw_alert_dialog_set_default_response(ADW_ALERT_DIALOG(dialog), "import");
    adw_alert_dialog_set_close_response(ADW_ALERT_DIALOG(dialog), "cancel");
    g_object_set_data(G_OBJECT(dialog), "entry", entry);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](AdwAlertDialog *dialog, const char *response, Pending *pending) {
            if (g_strcmp0(response, "import") != 0 || !pending->token.is_current())
                return;
            auto *entry = GTK_EDITABLE(g_object_get_data(G_OBJECT(dialog), "entry"));
            GCharPtr address(g_strstrip(g_strdup(gtk_editable_get_text(entry))));
            WindowImpl &window = *pending->window;
            if (!*address) {
                window.toast(_("Escribe una dirección para continuar."));
                return;
            }
            guarded(G_LOG_DOMAIN, "address dialog",
                    [&] { window.sources().import_address(address.get()); });
        }),
        new Pending{_window.token(), &_window},
        [](gpointer data, GClosure *) { delete static_cast<Pending *>(data); }, GConnectFlags(0));
    _zoom_dialog(dialog);
    adw_dialog_present(dialog, GTK_WIDGET(_window.gobj()));
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, _grab_focus_once, g_object_ref(entry), g_object_unref);
}

void SourcesController::import_address(const std::string &url)
{
    _window.toast(_("Descargando lista…"));
    // The worker gets a copy of the address and of the cancellable, and
    // hands the result back by value; a window torn down or rebuilt
    // meanwhile stops the download and drops the result.
    std::thread([token = _window.token(), window = &_window, url,
                 cancellable = retain(_window.cancellable())] {
        auto deliver = [&](std::function<void()> work) {
            post_to_main(token, std::move(work), true);
        };
        bool finished = guarded(G_LOG_DOMAIN, "playlist download", [&] {
            try {
                Playlist playlist = load_url(url, PLAYLIST_TIMEOUT_SECONDS, [&] {
                    return g_cancellable_is_cancelled(cancellable.get()) != FALSE;
                });
                // Shared only to pass the move-only catalogue through a
                // copyable function.
                deliver([window, playlist = std::make_shared<Playlist>(std::move(playlist))] {
                    window->sources()._accept_playlist(std::move(*playlist));
                });
            } catch (const PlaylistError &e) {
                deliver([window, message = std::string(e.what())] { window->toast(message, 5); });
            }
        });
        if (!finished)
            deliver([window] { window->toast(_("No se pudo descargar la lista."), 5); });
    }).detach();
}

void SourcesController::open_path(const std::string &path)
{
    if (has_playlist_extension(path))
        import_file(path);
    // Other files are videos, opened through the downloads list once it is
    // part of the window.
}

void SourcesController::import_file(const std::string &path)
{
    Playlist playlist;
    try {
        playlist = load_file(path);
    } catch (const PlaylistError &e) {
        _window.toast(e.what(), 5);
        return;
    }
    _accept_playlist(std::move(playlist));
}

void SourcesController::_accept_playlist(Playlist playlist,
                                         std::optional<std::map<std::string, std::string>> provider)
{
    Library &library = _window.library();
    try {
        library.replace(std::move(playlist), std::move(provider));
    } catch (const std::exception &e) {
        // A catalogue that cannot be stored is not taken: the previous one
        // stays, in memory and on disk.
        _window.toast(format(_("No se pudo guardar la biblioteca: {detail}"), "detail", e.what()),
                      6);
        return;
    }
    _window.catalog().refresh_library(true);

    std::array<size_t, 5> counts = library.channels().kind_counts();
    auto live = static_cast<long long>(counts[size_t(ContentKind::LIVE)]);
    auto movies = static_cast<long long>(counts[size_t(ContentKind::MOVIE)]);
    auto series = static_cast<long long>(counts[size_t(ContentKind::SERIES)]);
    std::string parts;
    auto add = [&](long long count, const char *one, const char *many) {
        if (count < 1)
            return;
        if (!parts.empty())
            parts += " · ";
        parts += format(_n(one, many, count), "count", std::to_string(count));
    };
    add(live, "{count} canal", "{count} canales");
    add(movies, "{count} película", "{count} películas");
    add(series, "{count} serie", "{count} series");
    _window.toast(parts + _(" importados"), 6);
}

} // namespace orvalis
