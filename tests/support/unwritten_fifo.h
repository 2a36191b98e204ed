#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace orvalis::test {

// A FIFO that nobody writes to.  Should a reader wait on opening it, a
// writer comes and goes after `grace`, so the test ends either way; the
// FIFO's end joins that writer.
class UnwrittenFifo
{
  public:
    UnwrittenFifo(std::filesystem::path path, std::chrono::milliseconds grace);
    ~UnwrittenFifo();
    UnwrittenFifo(const UnwrittenFifo &) = delete;
    UnwrittenFifo &operator=(const UnwrittenFifo &) = delete;

    const std::filesystem::path &path() const { return _path; }

  private:
    std::filesystem::path _path;
    std::thread _writer;
};

} // namespace orvalis::test
