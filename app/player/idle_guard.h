#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace orvalis {

// A service that keeps the session awake refused or failed a request.
class IdleError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// One way of declaring the session busy.  Throws IdleError on failure.
class IdleBackend
{
  public:
    virtual ~IdleBackend() = default;
    // The type name, for traces.
    virtual const char *name() const = 0;
    // A cookie; 0 means the service refused.
    virtual uint32_t inhibit(const std::string &reason) = 0;
    virtual void uninhibit(uint32_t cookie) = 0;
};

// Keeps the screen on while a video plays: holds at most one token, taken
// from the first back-end of its chain that grants one.  Main loop only.
class IdleGuard
{
  public:
    // `reason` empty means the generic text, in the language of each request.
    explicit IdleGuard(std::vector<std::unique_ptr<IdleBackend>> backends, std::string reason = {});
    ~IdleGuard();
    IdleGuard(const IdleGuard &) = delete;
    IdleGuard &operator=(const IdleGuard &) = delete;

    // Asking twice and releasing without holding are free.
    void hold();
    void release();
    void sync(bool awake) { awake ? hold() : release(); }
    bool held() const { return _cookie != 0; }

  private:
    std::vector<std::unique_ptr<IdleBackend>> _backends;
    std::string _reason;
    IdleBackend *_holder = nullptr;
    uint32_t _cookie = 0;
};

// The chain of this platform for `window` (its application's session
// inhibitor first, then the desktop's screen saver); the caller owns it.
std::unique_ptr<IdleGuard> guard_for(GtkWindow *window);

} // namespace orvalis
