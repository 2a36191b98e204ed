#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvalis::test {

// Holds server handlers or workers back until a test opens it.  A test that
// stops early (a failed ASSERT) must never leave a thread waiting, or the
// object that joins that thread hangs the whole run: the gate opens when it
// goes, and `open_on_exit` opens it when the guard goes, for a gate declared
// before the object that joins its waiters.
class Gate
{
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;

        void open_all();
        void wait();
    };

  public:
    // What a handler running on another thread keeps: it shares the gate's
    // state, so it stays valid after the test's Gate is gone.
    class Waiter
    {
      public:
        void wait() const { _state->wait(); }

      private:
        friend class Gate;
        explicit Waiter(std::shared_ptr<State> state) : _state(std::move(state)) {}
        std::shared_ptr<State> _state;
    };

    // Opens the gate when it goes, whatever way the scope is left.
    class OpenOnExit
    {
      public:
        ~OpenOnExit() { _state->open_all(); }
        OpenOnExit(const OpenOnExit &) = delete;
        OpenOnExit &operator=(const OpenOnExit &) = delete;

      private:
        friend class Gate;
        explicit OpenOnExit(std::shared_ptr<State> state) : _state(std::move(state)) {}
        std::shared_ptr<State> _state;
    };

    Gate() : _state(std::make_shared<State>()) {}
    ~Gate() { open(); }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    void open() const { _state->open_all(); }
    void wait() const { _state->wait(); }
    Waiter waiter() const { return Waiter(_state); }
    [[nodiscard]] OpenOnExit open_on_exit() const { return OpenOnExit(_state); }

  private:
    std::shared_ptr<State> _state;
};

} // namespace orvalis::test
