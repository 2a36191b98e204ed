#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace orvalis::test {

// A real org.freedesktop.ScreenSaver on the process's (private) session bus,
// served from a thread of its own so that the window's blocking calls get
// their answers.  Records every call.
class ScreenSaverService
{
  public:
    struct Call {
        std::string method;
        std::string application;
        std::string reason;
        uint32_t cookie = 0;
    };

    ScreenSaverService();
    ~ScreenSaverService();
    ScreenSaverService(const ScreenSaverService &) = delete;
    ScreenSaverService &operator=(const ScreenSaverService &) = delete;

    bool ready() const { return _ready; }
    std::vector<Call> calls() const;
    // Cookies granted and not given back.
    int held() const;
    void forget();

  private:
    void _run();
    static void _on_call(GDBusConnection *, const char *, const char *, const char *,
                         const char *method, GVariant *parameters,
                         GDBusMethodInvocation *invocation, gpointer self);

    mutable std::mutex _lock;
    std::vector<Call> _calls;
    uint32_t _next_cookie = 41;
    std::atomic<bool> _ready{false};
    GMainContext *_context = nullptr;
    GMainLoop *_loop = nullptr;
    std::thread _thread;
};

} // namespace orvalis::test
