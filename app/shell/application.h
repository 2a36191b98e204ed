#pragma once

#include <memory>
#include <string>

#include <adwaita.h>

namespace orvalis {

class WindowImpl;

inline constexpr const char *APP_ID = ORVALIS_APP_ID;
inline constexpr const char *LINK_SCHEME = "orvalis";
inline constexpr const char *VERSION = ORVALIS_VERSION;

// Makes the packaged certificate file GIO's default TLS database, before the
// first TLS connection of the process.
void trust_packaged_certificates();

// The unique application: a second start hands its file or link to the
// running instance.  Owns at most one main window.
class OrvalisApplication
{
  public:
    static int run(int argc, char **argv);

    AdwApplication *gobj() const { return _app; }
    WindowImpl *window = nullptr;

    // Replaces the window after a language or interface-size change.
    void restart_window(bool reopen_preferences = false);
    // Called by the window when it goes away.
    void forget_window(WindowImpl *closed);

    // Developer option: save a picture of the window once start-up work has
    // settled, then quit.
    const std::string &screenshot_path() const { return _screenshot_path; }

    // Wraps an application object; run() makes the real one.  Tests use it
    // with an application of their own.
    explicit OrvalisApplication(AdwApplication *app);
    // Connects the application's options, activation and opening (files
    // and links, also those a second start hands over) to this object,
    // which must outlive the application's run.
    void install();
    WindowImpl *create_window(const std::string &initial_file);

  private:
    void _activate();
    void _open(GFile **files, int n_files);

    AdwApplication *_app;
    std::string _screenshot_path;
};

} // namespace orvalis
