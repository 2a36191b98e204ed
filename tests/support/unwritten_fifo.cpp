/*
 * Makes a FIFO and a thread that opens and closes its write end once after the grace time, giving
 * a blocked reader end of file.
 */
#include "tests/support/unwritten_fifo.h"

#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalis::test {

UnwrittenFifo::UnwrittenFifo(std::filesystem::path path, std::chrono::milliseconds grace)
    : _path(std::move(path))
{
    if (mkfifo(_path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    _writer = std::thread([this, grace] {
        std::this_thread::sleep_for(grace);
        // Succeeds only while a reader waits.
        int fd = open(_path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    });
}

UnwrittenFifo::~UnwrittenFifo()
{
    // Lasts until the grace time is over, even if no reader came.
    _writer.join();
}

} // namespace orvalis::test
