/*
 * Defines the main window as a GObject that owns a C++ WindowImpl, which builds the pages,
 * connects the controllers and shuts them down. create() makes the GObject, attaches the
 * implementation and only then runs _start(), because signal handlers find the implementation
 * through the instance. Closing goes through _on_close_request() and teardown(), which stores
 * pending changes and stops work. GObject's dispose then releases the controllers, running
 * teardown() itself if no close came first, and finalize deletes the implementation. Work that
 * finishes later carries a lifetime token, which teardown() makes stale.
 */
#include "app/shell/window.h"

#include <algorithm>
#include <exception>

#include "app/catalog/catalog_page.h"
#include "app/catalog/media_image_loader.h"
#include "app/downloads/downloads_controller.h"
#include "app/guide/guide_controller.h"
#include "app/player/player_controller.h"
#include "app/shell/application.h"
#include "app/shell/data_files.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "app/sources/sources_controller.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "providers/credential_store.h"

namespace orvalis {

namespace {

// Sizes at zoom level 1; _set_initial_size() passes them through px() before use.
constexpr int DEFAULT_WIDTH = 1320;
constexpr int DEFAULT_HEIGHT = 820;
constexpr int MIN_WIDTH = 900;
constexpr int MIN_HEIGHT = 600;
constexpr guint PAGE_TRANSITION_MS = 220;

// An uninstalled build finds its icon in the source tree's data folder.
void add_icon_folder()
{
    // The icon theme belongs to the display and is shared by its windows, so the folder is added
    // once per process.
    static bool added = false;
    if (added)
        return;
    added = true;
    auto icons = data_file("icons");
    if (!icons.empty())
        gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                       icons.c_str());
}

} // namespace

} // namespace orvalis

// GObject casts this struct to its parent type, so `parent_instance` must stay the first member.
// `impl` is owned here and deleted in finalize.
struct _OrvalisWindow {
    AdwApplicationWindow parent_instance;
    orvalis::WindowImpl *impl;
};

G_DEFINE_FINAL_TYPE(OrvalisWindow, orvalis_window, ADW_TYPE_APPLICATION_WINDOW)

static void orvalis_window_init(OrvalisWindow *self)
{
    // Stays null until create() attaches the implementation, which is why dispose and of() test
    // it.
    self->impl = nullptr;
}

// GObject may run dispose more than once; WindowImpl::dispose() returns at once on a second run.
// The parent's dispose comes last, so the controllers let go while the window's widgets are still
// in place.
static void orvalis_window_dispose(GObject *object)
{
    auto *self = ORVALIS_WINDOW(object);
    if (self->impl)
        orvalis::guarded(G_LOG_DOMAIN, "window dispose", [&] { self->impl->dispose(); });
    G_OBJECT_CLASS(orvalis_window_parent_class)->dispose(object);
}

// The implementation outlives dispose, so a handler that fires while the widgets are being taken
// apart can still ask of() and get null.
static void orvalis_window_finalize(GObject *object)
{
    auto *self = ORVALIS_WINDOW(object);
    delete std::exchange(self->impl, nullptr);
    G_OBJECT_CLASS(orvalis_window_parent_class)->finalize(object);
}

static void orvalis_window_class_init(OrvalisWindowClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = orvalis_window_dispose;
    G_OBJECT_CLASS(klass)->finalize = orvalis_window_finalize;
}

namespace orvalis {

// The returned pointer belongs to the window, so callers must not delete it.
WindowImpl *WindowImpl::create(OrvalisApplication &app, const std::string &initial_file)
{
    auto *window =
        ORVALIS_WINDOW(g_object_new(ORVALIS_TYPE_WINDOW, "application", app.gobj(), nullptr));
    // Attached before _start(), since of() and the handlers connected there read it from the
    // instance.
    window->impl = new WindowImpl(window, app);
    window->impl->_start(initial_file);
    return window->impl;
}

// Gives null for another kind of object, for a window without an implementation and for one
// already disposed, so callbacks can pass what they were given and test the result.
WindowImpl *WindowImpl::of(gpointer window)
{
    if (!ORVALIS_IS_WINDOW(window))
        return nullptr;
    WindowImpl *impl = ORVALIS_WINDOW(window)->impl;
    return impl && !impl->_disposed ? impl : nullptr;
}

// Only stores references and makes the tokens; no widget exists until _start(). `_worker_token` is
// taken once here and is what post_toast() uses, while other posts call token() at the time.
WindowImpl::WindowImpl(OrvalisWindow *window, OrvalisApplication &app)
    : _window(window), _app(app), _credentials(std::make_shared<CredentialStore>()),
      _cancellable(adopt(g_cancellable_new())), _worker_token(_lifetime.token())
{}

void WindowImpl::_start(const std::string &initial_file)
{
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                       ADW_COLOR_SCHEME_FORCE_DARK);
    gtk_window_set_title(gobj(), "Orvalis");
    add_icon_folder();
    gtk_window_set_icon_name(gobj(), APP_ID);

    // Language and zoom first: every label is translated and every length
    // passes through px() as its widget is made.
    set_language(_library.language);
    apply_interface_scale(_library.interface_scale);
    _applied_interface_scale = _library.interface_scale;
    _set_initial_size();
    _image_loader = std::make_unique<MediaImageLoader>();
    // Made before the interface, because _build_interface() puts the downloads widget into the
    // catalogue and registers listeners on it.
    _downloads = std::make_unique<DownloadsController>(*this);

    _build_interface();
    // A change that could not be stored stays in memory and is written
    // with the next one; the user hears of it once.
    _library.on_save_failure = [this, token = token()](const std::string &detail) {
        if (token.is_current())
            toast(format(_("No se pudieron guardar los cambios: {detail}"), "detail", detail), 8);
    };
    // The stylesheet spares the cairo renderer what it draws slowly.
    g_signal_connect(_window, "realize", G_CALLBACK(+[](GtkWidget *window, gpointer) {
                         if (_draws_with_cairo(window))
                             gtk_widget_add_css_class(window, "cairo-renderer");
                     }),
                     nullptr);
    g_signal_connect(_window, "close-request",
                     G_CALLBACK(+[](GtkWindow *window, gpointer) -> gboolean {
                         WindowImpl *self = WindowImpl::of(window);
                         // True keeps the window open. A window already disposed has no
                         // implementation and gives false, so GTK goes on closing it.
                         return self && self->_on_close_request();
                     }),
                     nullptr);
    _install_shortcuts();
    _catalog->refresh_library(true);
    _downloads->load();
    _guide->start();

    if (!initial_file.empty()) {
        // Posted so that start-up ends first. The path is captured by value, because the reference
        // may be gone when the callback runs.
        post_to_main(
            token(), [this, initial_file] { _sources->open_path(initial_file); }, true);
    }
    // Comes after the initial file is posted, so the screenshot is queued behind it.
    if (!_app.screenshot_path().empty())
        _schedule_screenshot();
}

// The application forgot the window in dispose, which always runs first.
WindowImpl::~WindowImpl() = default;

void WindowImpl::dispose()
{
    if (_disposed)
        return;
    // Does the saving and stopping when the window was destroyed without a close request;
    // otherwise it returns at once. `_disposed` is set afterwards, so of() still finds the window
    // during this work.
    teardown();
    _disposed = true;
    g_cancellable_cancel(_cancellable.get());
    // The timer holds a plain pointer to this object and must not fire after it is deleted.
    if (_screenshot_source)
        g_source_remove(std::exchange(_screenshot_source, 0));
    _sources->dispose();
    _catalog->dispose();
    _player->dispose();
    // teardown() has already disposed the guide, so its dispose() must accept a second call.
    _guide->dispose();
    _downloads->dispose();
    _app.forget_window(this);
}

void WindowImpl::_set_initial_size()
{
    int width = px(DEFAULT_WIDTH);
    int height = px(DEFAULT_HEIGHT);
    int min_width = px(MIN_WIDTH);
    int min_height = px(MIN_HEIGHT);
    // At level 1 the base sizes are used as they are; only a scaled window is held to the monitor.
    if (level() != 1.0) {
        GListModel *monitors = gdk_display_get_monitors(gdk_display_get_default());
        if (monitors && g_list_model_get_n_items(monitors) > 0) {
            // The list hands out a new reference, which adopt() releases at the end of the block.
            auto monitor = adopt(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
            GdkRectangle geometry;
            gdk_monitor_get_geometry(monitor.get(), &geometry);
            // Multiplying before dividing keeps integer precision. On a 1920 by 1080 monitor the
            // default size is capped at 1728 by 972, so a scaled width of 1980 becomes 1728.
            width = std::min(width, geometry.width * 9 / 10);
            height = std::min(height, geometry.height * 9 / 10);
            // The cap on the minimum, 1440 by 810 on that monitor, lies below the cap on the
            // default, so the window can still be made smaller than it opens.
            min_width = std::min(min_width, geometry.width * 3 / 4);
            min_height = std::min(min_height, geometry.height * 3 / 4);
        }
    }
    gtk_window_set_default_size(gobj(), width, height);
    gtk_widget_set_size_request(GTK_WIDGET(_window), min_width, min_height);
}

// The order matters: the pages are made before the downloads callbacks that name them, and the
// actions and controllers are installed once the window has its content.
void WindowImpl::_build_interface()
{
    _toolbar_view = ADW_TOOLBAR_VIEW(adw_toolbar_view_new());
    adw_toolbar_view_add_top_bar(_toolbar_view, _build_header_bar());

    _page_stack = GTK_STACK(gtk_stack_new());
    gtk_stack_set_transition_type(_page_stack, GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    gtk_stack_set_transition_duration(_page_stack, PAGE_TRANSITION_MS);
    _catalog = std::make_unique<CatalogPage>(*this);
    _sources = std::make_unique<SourcesController>(*this);
    gtk_stack_add_named(_page_stack, _catalog->widget(), "library");
    _player = std::make_unique<PlayerController>(*this);
    gtk_stack_add_named(_page_stack, _player->widget(), "player");
    _guide = std::make_unique<GuideController>(*this);
    _catalog->set_downloads_page(_downloads->widget());
    _downloads->set_view_opener([this] { _catalog->show_downloads_view(); });
    // Both pages exist by now, so the listener can use them without a check.
    _downloads->add_change_listener([this] {
        _catalog->on_downloads_changed();
        _player->on_downloads_changed();
    });
    gtk_stack_set_visible_child_name(_page_stack, "library");
    adw_toolbar_view_set_content(_toolbar_view, GTK_WIDGET(_page_stack));

    // The overlay wraps the header and both pages, so a toast shows whichever page is visible.
    _toast_overlay = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
    adw_toast_overlay_set_child(_toast_overlay, GTK_WIDGET(_toolbar_view));
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(_window), GTK_WIDGET(_toast_overlay));

    _install_actions();
    _sources->install(GTK_WIDGET(_window));
    _player->install();
}

GtkWidget *WindowImpl::_build_header_bar()
{
    GtkWidget *header = adw_header_bar_new();
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), _label("Orvalis", 0.5, {"title"}));

    // The shortcut is filled in after translation: untranslated, this reads "Abrir lista (Ctrl+O)"
    // outside macOS.
    std::string open_tooltip =
        format(_("Abrir lista ({shortcut})"), "shortcut", _shortcut("O", false));
    GtkWidget *open_button = _icon_button("folder-open-symbolic", open_tooltip);
    // The "win." prefix names an action of the window. The actions are installed after this bar is
    // built; GTK links the button when its action appears and follows its enabled state.
    gtk_actionable_set_action_name(GTK_ACTIONABLE(open_button), "win.open");
    adw_header_bar_pack_start(ADW_HEADER_BAR(header), open_button);

    std::string video_tooltip =
        format(_("Abrir un vídeo de tu equipo ({shortcut})"), "shortcut", _shortcut("O", true));
    GtkWidget *video_button = _icon_button("video-x-generic-symbolic", video_tooltip);
    gtk_actionable_set_action_name(GTK_ACTIONABLE(video_button), "win.video");
    adw_header_bar_pack_start(ADW_HEADER_BAR(header), video_button);

    auto menu = adopt(g_menu_new());
    // The menu keeps this order. Entries that share an action with a header button, such as
    // "win.open", run the same code as the button. The translated labels are held as strings so
    // that c_str() stays valid in the loop.
    const std::pair<std::string, const char *> entries[] = {
        {_("Conectar proveedor IPTV…"), "win.provider"},
        {_("Abrir lista…"), "win.open"},
        {_("Abrir un vídeo…"), "win.video"},
        {_("Importar desde URL…"), "win.url"},
        {_("Abrir guía de programación…"), "win.guide-file"},
        {_("Actualizar biblioteca"), "win.refresh"},
        {_("Mostrar contenido para adultos"), "win.adult"},
        {_("Preferencias…"), "win.preferences"},
        {_("Acerca de Orvalis"), "win.about"},
    };
    for (const auto &[label, action] : entries)
        g_menu_append(menu.get(), label.c_str(), action);

    GtkWidget *menu_button = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menu_button), "open-menu-symbolic");
    gtk_widget_set_tooltip_text(menu_button, _("Menú").c_str());
    // The button takes its own reference to the menu, so the local one can go when the function
    // returns.
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu_button), G_MENU_MODEL(menu.get()));
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), menu_button);
    return header;
}

void WindowImpl::present()
{
    gtk_window_present(gobj());
}

void WindowImpl::maximize()
{
    gtk_window_maximize(gobj());
}

bool WindowImpl::is_maximized() const
{
    return gtk_window_is_maximized(gobj());
}

void WindowImpl::destroy()
{
    // Destroying skips "close-request", so the downloads are not asked first; teardown() then runs
    // from dispose.
    gtk_window_destroy(gobj());
}

// A timeout of 0 keeps the toast until it is dismissed, and a negative one counts as 0. The button
// appears only when both a label and a callback are given.
void WindowImpl::toast(const std::string &message, int timeout, const std::string &button_label,
                       std::function<void()> on_button)
{
    AdwToast *toast = adw_toast_new(message.c_str());
    // Messages carry names and errors from outside: never markup.
    adw_toast_set_use_markup(toast, false);
    adw_toast_set_timeout(toast, std::max(timeout, 0));
    if (!button_label.empty() && on_button) {
        adw_toast_set_button_label(toast, button_label.c_str());
        // The signal carries a plain pointer, so the callback moves to the heap and is deleted
        // when the handler goes away with the toast.
        auto *callback = new std::function<void()>(std::move(on_button));
        g_signal_connect_data(
            toast, "button-clicked", G_CALLBACK(+[](AdwToast *, std::function<void()> *callback) {
                guarded(G_LOG_DOMAIN, "toast button", *callback);
            }),
            callback,
            [](gpointer data, GClosure *) { delete static_cast<std::function<void()> *>(data); },
            GConnectFlags(0));
    }
    // The overlay takes over the toast's reference, so it is not released here.
    adw_toast_overlay_add_toast(_toast_overlay, toast);
}

void WindowImpl::post_toast(const std::string &message, int timeout)
{
    // The message is copied into the callback, since the caller's string may be gone when the main
    // loop reaches it. After teardown() the token is stale and the toast is dropped.
    post_to_main(
        _worker_token, [this, message, timeout] { toast(message, timeout); }, true);
}

void WindowImpl::post_open_link(const std::string &uri)
{
    post_to_main(
        token(), [this, uri] { open_link(uri); }, true);
}

void WindowImpl::post_show_preferences()
{
    GAction *action = g_action_map_lookup_action(G_ACTION_MAP(_window), "preferences");
    // A missing or disabled action posts nothing. The callback looks the action up again rather
    // than keep a pointer to it until then.
    if (action && g_action_get_enabled(action))
        post_to_main(token(), [this] {
            g_action_activate(g_action_map_lookup_action(G_ACTION_MAP(_window), "preferences"),
                              nullptr);
        });
}

void WindowImpl::open_link(const std::string &uri)
{
    _downloads->open_link(uri);
}

void WindowImpl::show_about()
{
    AdwDialog *about = adw_about_dialog_new();
    AdwAboutDialog *dialog = ADW_ABOUT_DIALOG(about);
    adw_about_dialog_set_application_name(dialog, "Orvalis");
    adw_about_dialog_set_application_icon(dialog, APP_ID);
    adw_about_dialog_set_version(dialog, VERSION);
    adw_about_dialog_set_developer_name(dialog, _("El equipo de Orvalis").c_str());
    adw_about_dialog_set_license_type(dialog, GTK_LICENSE_GPL_3_0);
    // The list ends in null because the call takes no count.
    const char *technology[] = {"GTK 4", "libadwaita", "GStreamer", nullptr};
    adw_about_dialog_add_acknowledgement_section(dialog, _("Tecnología").c_str(), technology);
    // Scaled before it is presented, so it opens at its final width.
    _zoom_dialog(about);
    adw_dialog_present(about, GTK_WIDGET(_window));
}

bool WindowImpl::_on_close_request()
{
    // The downloads may refuse, for which true stops the close and leaves everything running.
    if (!_downloads->allow_close())
        return true;
    // State is stored while the window is still whole. Returning false lets GTK destroy it, and
    // the teardown() call in dispose then does nothing.
    teardown();
    return false;
}

// Reached from a close request and from dispose, whichever comes first; the flag lets the work run
// once. Changes are flushed before the loader and the transfers stop.
void WindowImpl::teardown()
{
    if (_torn_down)
        return;
    _torn_down = true;
    // Results of workers still running must not reach a dead window.
    _lifetime.next_generation();
    // A catalogue being stored is finished; its result finds the window gone.
    _library.flush();
    if (_catalog)
        _catalog->flush_pending_saves();
    if (_player)
        _player->teardown();
    // A refresh under way stops; the stored guide stays as it was.
    if (_guide)
        _guide->dispose();
    if (_image_loader)
        _image_loader->shutdown();
    // Running transfers stop and are stored as queued for the next start.
    if (_downloads)
        _downloads->shutdown(2.0);
}

bool WindowImpl::_editable_focus() const
{
    // Inside an entry the focus is on its inner GtkText, which is itself a GtkEditable, so typing
    // there counts.
    GtkWidget *focus = gtk_root_get_focus(GTK_ROOT(_window));
    return focus && GTK_IS_EDITABLE(focus);
}

bool WindowImpl::_on_player_page() const
{
    // The name is null when the stack has no visible page, which counts as not being on the
    // player.
    const char *page = gtk_stack_get_visible_child_name(_page_stack);
    return page && g_strcmp0(page, "player") == 0;
}

void WindowImpl::_schedule_screenshot()
{
    // Start-up work (the initial file included) runs from idle callbacks
    // posted before this one; the delay lets the toast finish appearing.
    post_to_main(token(), [this] { _screenshot_after(1200); });
}

void WindowImpl::_screenshot_after(guint milliseconds)
{
    // The id is kept so that dispose() can remove the timer while it is pending.
    _screenshot_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, milliseconds,
        [](gpointer data) -> gboolean {
            auto *self = static_cast<WindowImpl *>(data);
            // Cleared before the work, because _save_screenshot() may start another timer and
            // store its id here; clearing later would lose it. It also keeps dispose() from
            // removing a source that has already ended.
            self->_screenshot_source = 0;
            guarded(G_LOG_DOMAIN, "screenshot", [self] { self->_save_screenshot(); });
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void WindowImpl::_save_screenshot()
{
    // A guide read at start-up is start-up work too: the picture waits for
    // it a while, then shows the window as it is.
    constexpr int GUIDE_WAIT_ROUNDS = 100;
    // The count rises only while the guide is unsettled. At most 100 waits of 200 ms follow the
    // first 1.2 seconds, so the picture is taken after about 21 seconds at the latest.
    if (_guide && !_guide->settled() && _screenshot_rounds++ < GUIDE_WAIT_ROUNDS) {
        _screenshot_after(200);
        return;
    }
    if (!save_picture(_app.screenshot_path()))
        g_printerr("orvalis: could not save the screenshot\n");
    // Runs after a failed save too, so a screenshot run does not stay open because of it. This
    // sends a close request, so the usual checks and teardown() apply.
    gtk_window_close(gobj());
}

// Records the window's drawing as a render node, has the window's own renderer turn it into a
// texture and writes that as a PNG. The window must be realized, or there is no renderer. False
// means nothing was drawn, or the texture or the file failed.
bool WindowImpl::save_picture(const std::string &path)
{
    GtkWidget *widget = GTK_WIDGET(_window);
    auto paintable = adopt(gtk_widget_paintable_new(widget));
    int width = gtk_widget_get_width(widget);
    int height = gtk_widget_get_height(widget);
    GtkSnapshot *snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(GDK_PAINTABLE(paintable.get()), snapshot, width, height);
    // This uses up the snapshot, so it needs no release of its own. The node is null when the
    // window drew nothing.
    GskRenderNode *node = gtk_snapshot_free_to_node(snapshot);
    bool saved = false;
    if (node) {
        GskRenderer *renderer = gtk_native_get_renderer(GTK_NATIVE(widget));
        // Fixes the picture to the window's size in logical pixels: a 1320 by 820 window gives a
        // 1320 by 820 image.
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
        auto texture = adopt(gsk_renderer_render_texture(renderer, node, &bounds));
        saved = texture && gdk_texture_save_to_png(texture.get(), path.c_str());
        gsk_render_node_unref(node);
    }
    return saved;
}

} // namespace orvalis
