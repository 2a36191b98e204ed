#pragma once

#include <memory>
#include <string>

#include <adwaita.h>

namespace orvalis {

class WindowImpl;

// The provider account dialog: server, user name and password, with the
// connection worker behind its button.  Owned by the sources controller while
// it is open; a worker's result reaches it only through a weak reference and
// only while it is still the open dialog.
class ProviderDialog : public std::enable_shared_from_this<ProviderDialog>
{
  public:
    // Builds the dialog, filled with `server`, `username` and `password`.
    ProviderDialog(WindowImpl &window, const std::string &server, const std::string &username,
                   const std::string &password);
    ~ProviderDialog();
    ProviderDialog(const ProviderDialog &) = delete;
    ProviderDialog &operator=(const ProviderDialog &) = delete;

    AdwDialog *dialog() const { return _dialog; }
    void present();
    // Starts connecting with what the fields hold (the button, or Enter).
    void connect();
    bool connecting() const { return _connecting; }

    // For tests and keyboard checks: the form's widgets.
    GtkWidget *server_row() const { return _server; }
    GtkWidget *user_row() const { return _user; }
    GtkWidget *password_row() const { return _password; }
    GtkWidget *remember_row() const { return _remember; }
    GtkWidget *connect_button() const { return _button; }
    GtkWidget *status_label() const { return _status_label; }

  private:
    void _show_status(const std::string &text, bool error);
    void _set_busy(bool busy);
    void _on_failure(const std::string &message);

    WindowImpl &_window;
    AdwDialog *_dialog = nullptr;
    GtkWidget *_form = nullptr;
    GtkWidget *_server = nullptr;
    GtkWidget *_user = nullptr;
    GtkWidget *_password = nullptr;
    GtkWidget *_remember = nullptr;
    GtkWidget *_status = nullptr;
    GtkWidget *_spinner = nullptr;
    GtkWidget *_status_label = nullptr;
    GtkWidget *_button = nullptr;
    bool _connecting = false;
};

} // namespace orvalis
