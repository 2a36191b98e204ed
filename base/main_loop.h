#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <glib.h>

namespace orvalis {

// The receiving side of work handed back to the main loop.  An owner keeps
// one Lifetime as a member; workers keep a Lifetime::Token.  When the owner
// dies, or bumps its generation because a newer request replaced an older one,
// pending deliveries are dropped instead of touching it.  A Lifetime is made,
// bumped and destroyed on the main thread only; tokens may be copied anywhere.
class Lifetime
{
    struct State {
        bool alive = true;
        uint64_t generation = 0;
    };

  public:
    class Token
    {
      public:
        Token() = default;
        // The generation current when the token was taken.
        uint64_t generation() const { return _generation; }
        // Main thread only: the owner is alive and its generation has not
        // moved on since the token was taken.
        bool is_current() const
        {
            return _state && _state->alive && _state->generation == _generation;
        }

      private:
        friend class Lifetime;
        friend void post_to_main(const Token &, std::function<void()>, bool, int);
        std::shared_ptr<State> _state;
        uint64_t _generation = 0;
    };

    Lifetime() : _state(std::make_shared<State>()) {}
    ~Lifetime() { _state->alive = false; }
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;

    Token token() const
    {
        Token token;
        token._state = _state;
        token._generation = _state->generation;
        return token;
    }
    // Drops every delivery whose token checks the generation.
    uint64_t next_generation() { return ++_state->generation; }
    uint64_t generation() const { return _state->generation; }

  private:
    std::shared_ptr<State> _state;
};

// Runs `work` once on the default main context, at idle priority, if the
// token's owner is still alive and, when `check_generation`, its generation
// has not moved on since the token was taken.  The closure is destroyed
// whether or not it ran.  Exceptions never cross into GLib: they are logged.
// Callable from any thread.
// `priority` is for the few deliveries that must not wait behind redraws
// (video frames while an animation runs).
void post_to_main(const Lifetime::Token &token, std::function<void()> work,
                  bool check_generation = false, int priority = G_PRIORITY_DEFAULT_IDLE);

} // namespace orvalis
