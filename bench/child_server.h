#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "tests/support/http_server.h"

namespace orvalis::bench {

// A local HTTP server in a process of its own, so that the memory and time a
// benchmark measures are the client's alone.  Make it before any thread
// exists: it forks.
class ChildServer
{
  public:
    // `routes` runs in the child: it prepares the answers and routes them on
    // the server it is given.  Returns once the server listens.  `nice`
    // puts the server below the program measured: it stands for a remote
    // machine, which takes nothing from the client's cores.
    explicit ChildServer(const std::function<void(test::HttpServer &)> &routes, int nice = 0);
    // Stops the child.
    ~ChildServer();
    ChildServer(const ChildServer &) = delete;
    ChildServer &operator=(const ChildServer &) = delete;

    // 0 when the child could not start.
    uint16_t port() const { return _port; }

  private:
    pid_t _pid = -1;
    uint16_t _port = 0;
};

// Memory the parent and the child both see, made before the fork.
void *shared_memory(size_t bytes);

template <class T>
T *shared_with_child()
{
    void *memory = shared_memory(sizeof(T));
    return memory ? new (memory) T{} : nullptr;
}

} // namespace orvalis::bench
