/*
 * Ties the GApplication's signals to a single main window. run creates the application and install
 * connects its options, activation and opening; _activate and _open then create the window on
 * first need and otherwise reuse it. The window pointer is the shared state: restart_window swaps
 * it for a new window, and forget_window clears it when the current one goes.
 */
#include "app/shell/application.h"

#include <cstring>

#include "app/shell/window.h"
#include "app/sources/sources_controller.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "state/paths.h"

namespace orvalis {

// Leaves GIO's default database in place if there is no packaged file, the backend lacks TLS or
// the file fails to load; only the last case logs a warning.
void trust_packaged_certificates()
{
    auto ca_file = packaged_ca_file();
    if (!ca_file)
        return;
    GTlsBackend *backend = g_tls_backend_get_default();
    if (!g_tls_backend_supports_tls(backend))
        return;
    GError *error = nullptr;
    auto database = adopt(g_tls_file_database_new(ca_file->c_str(), &error));
    if (!database) {
        g_warning("certificate file not usable: %s", error->message);
        g_error_free(error);
        return;
    }
    g_tls_backend_set_default_database(backend, G_TLS_DATABASE(database.get()));
}

OrvalisApplication::OrvalisApplication(AdwApplication *app) : _app(app)
{
    if (IS_WINDOWS || IS_MACOS)
        g_set_application_name("Orvalis");
    if (IS_WINDOWS)
        set_app_user_model_id(APP_ID);
}

// The constructor keeps app as a plain pointer, so app is declared first and outlives self.
int OrvalisApplication::run(int argc, char **argv)
{
    auto app = adopt(adw_application_new(APP_ID, G_APPLICATION_HANDLES_OPEN));
    OrvalisApplication self(app.get());
    self.install();
    int status = g_application_run(G_APPLICATION(app.get()), argc, argv);
    return status;
}

void OrvalisApplication::install()
{
    GApplication *app = G_APPLICATION(_app);
    g_application_add_main_option(app, "screenshot", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_FILENAME,
                                  "Save a picture of the window after start-up and quit", "FILE");
    g_signal_connect(
        app, "handle-local-options",
        G_CALLBACK(+[](GApplication *gapp, GVariantDict *options, OrvalisApplication *self) -> int {
            const char *path = nullptr;
            // "^&ay" lends a string owned by the options dictionary, so it is copied into
            // _screenshot_path. This signal comes before registration, while the flags can still
            // change.
            if (g_variant_dict_lookup(options, "screenshot", "^&ay", &path) && path) {
                self->_screenshot_path = path;
                // A picture run must not hand itself to a running
                // instance.
                g_application_set_flags(gapp, GApplicationFlags(g_application_get_flags(gapp) |
                                                                G_APPLICATION_NON_UNIQUE));
            }
            // -1 lets GApplication continue its normal start; zero or more would end the process
            // with that exit status.
            return -1;
        }),
        this);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication *, OrvalisApplication *self) {
                         guarded(G_LOG_DOMAIN, "activate", [self] { self->_activate(); });
                     }),
                     this);
    g_signal_connect(app, "open",
                     G_CALLBACK(+[](GApplication *, GFile **files, int n_files, const char *,
                                    OrvalisApplication *self) {
                         guarded(G_LOG_DOMAIN, "open", [&] { self->_open(files, n_files); });
                     }),
                     this);
}

WindowImpl *OrvalisApplication::create_window(const std::string &initial_file)
{
    window = WindowImpl::create(*this, initial_file);
    return window;
}

void OrvalisApplication::_activate()
{
    if (!window)
        create_window({});
    window->present();
}

// A path opens through create_window when there is no window yet, and through open_path otherwise,
// so it is opened once. A link is posted in either case. A file with neither, such as a remote one
// without a local path, just brings the window forward.
void OrvalisApplication::_open(GFile **files, int n_files)
{
    if (n_files < 1)
        return;
    // Only the first file counts.
    GFile *file = files[0];
    std::string link;
    std::string path;
    GCharPtr scheme(g_file_get_uri_scheme(file));
    if (scheme && g_ascii_strcasecmp(scheme.get(), LINK_SCHEME) == 0) {
        link = GCharPtr(g_file_get_uri(file)).get();
    } else if (GCharPtr local{g_file_get_path(file)}) {
        path = local.get();
    }

    if (!window)
        create_window(path);
    else if (!path.empty())
        window->sources().open_path(path);
    if (!link.empty())
        window->post_open_link(link);
    window->present();
}

// The order matters. The maximized state is read before teardown, and window already points to the
// new one when the old is destroyed, so a forget_window call for the old window leaves the new one
// in place. Destroying the old window last also avoids a moment with no window, at which a
// GtkApplication would quit.
void OrvalisApplication::restart_window(bool reopen_preferences)
{
    WindowImpl *old = window;
    if (!old)
        return;
    bool maximized = old->is_maximized();
    old->teardown();
    window = nullptr;
    WindowImpl *fresh = create_window({});
    if (maximized)
        fresh->maximize();
    fresh->present();
    old->destroy();
    if (reopen_preferences)
        fresh->post_show_preferences();
}

void OrvalisApplication::forget_window(WindowImpl *closed)
{
    if (window == closed)
        window = nullptr;
}

} // namespace orvalis
