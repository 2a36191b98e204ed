#pragma once

#include <pthread.h>

namespace orvalis::test {

// While it lives, no new thread can start in this process: the default
// stack asked of every new thread is larger than any address space, so
// std::thread throws std::system_error as on a system out of threads.
class NoNewThreads
{
  public:
    NoNewThreads();
    ~NoNewThreads();
    NoNewThreads(const NoNewThreads &) = delete;
    NoNewThreads &operator=(const NoNewThreads &) = delete;

  private:
    pthread_attr_t _saved;
};

} // namespace orvalis::test
