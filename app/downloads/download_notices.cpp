// Completion notices: a Windows toast where the installer registered the
// program, a GIO notification everywhere else; taken back as soon as the
// user deals with the download.
#include "app/downloads/downloads_controller.h"
#include "app/shell/application.h"
#include "app/shell/window.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "base/platform.h"
#include "downloads/download_manager.h"
#include "downloads/download_notice.h"

namespace orvalis {

// Registers an action whose string parameter is a download id; the notice button made in
// _announce_download reaches it as "app.play-download". Without an application on the window
// nothing is registered, so the window has to be attached to one before this runs.
void DownloadsController::_install_app_action()
{
    GtkApplication *app = gtk_window_get_application(_window.gobj());
    if (!app)
        return;
    _app_action = g_simple_action_new("play-download", G_VARIANT_TYPE_STRING);
    // Freed together with the signal handler. The token is tested before self is used, since the
    // application's action map holds its own reference to the action.
    struct Target {
        Lifetime::Token token;
        DownloadsController *self;
    };
    g_signal_connect_data(
        _app_action, "activate",
        G_CALLBACK(+[](GSimpleAction *, GVariant *parameter, Target *target) {
            if (!parameter || !target->token.is_current())
                return;
            // Copied because the variant only lends its string for the signal, while the play call
            // runs later.
            std::string id = g_variant_get_string(parameter, nullptr);
            // From idle: the notification back-end is still handling the
            // click, and playing withdraws the very notice it holds.
            DownloadsController *self = target->self;
            post_to_main(
                target->token, [self, id] { self->play_download(id); }, true);
        }),
        new Target{_window.token(), this},
        [](gpointer data, GClosure *) { delete static_cast<Target *>(data); }, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(_app_action));
}

// Tries a toast first and falls back to a GIO notification when there is no toast back-end or
// show() returns false. Either way the id enters _pending_notices, without which the notice could
// not be withdrawn later.
void DownloadsController::_announce_download(const DownloadItem &item)
{
    GtkApplication *app = gtk_window_get_application(_window.gobj());
    if (!_window.library().download_notify || !app)
        return;
    if (_toasts) {
        std::string token = notice_token(item.id);
        std::string xml = toast_xml(_("Descarga completada"), item.title, "orvalis://library",
                                    {{_("Reproducir"), "orvalis://play/" + token}});
        if (_toasts->show(token, std::string(NOTICE_GROUP), xml)) {
            _pending_notices.insert(item.id);
            return;
        }
    }
    auto notification = adopt(g_notification_new(_("Descarga completada").c_str()));
    g_notification_set_body(notification.get(), item.title.c_str());
    // The button takes over the floating variant, so it is not released here.
    if (!IS_WINDOWS)
        g_notification_add_button_with_target_value(notification.get(), _("Reproducir").c_str(),
                                                    "app.play-download",
                                                    g_variant_new_string(item.id.c_str()));
    g_application_send_notification(G_APPLICATION(app), notice_id(item.id).c_str(),
                                    notification.get());
    _pending_notices.insert(item.id);
}

void DownloadsController::_withdraw_download_notice(const std::string &id)
{
    // Erasing doubles as the check: an id with no notice outstanding stops here, which makes
    // repeated calls harmless.
    if (_pending_notices.erase(id) == 0)
        return;
    // The set does not record which route showed the notice, so both are told to withdraw it.
    if (_toasts)
        _toasts->withdraw(notice_token(id), std::string(NOTICE_GROUP));
    if (GtkApplication *app = gtk_window_get_application(_window.gobj()))
        g_application_withdraw_notification(G_APPLICATION(app), notice_id(id).c_str());
}

void DownloadsController::_withdraw_all_download_notices()
{
    // Iterates over a copy, because each withdrawal erases its id from _pending_notices and would
    // invalidate the loop's iterator.
    auto pending = _pending_notices;
    for (const auto &id : pending)
        _withdraw_download_notice(id);
}

} // namespace orvalis
