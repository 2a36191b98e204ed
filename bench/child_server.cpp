#include "bench/child_server.h"

#include <cstdlib>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvalis::bench {

ChildServer::ChildServer(const std::function<void(test::HttpServer &)> &routes, int nice)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid_t parent = getpid();
    _pid = fork();
    if (_pid == 0) {
        close(fds[0]);
        // A parent that exits without its destructor (GTK without a display
        // exits in gtk_init) takes the server with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        // ORVALIS_BENCH_SERVER_NICE overrides the benchmark's choice.
        if (const char *chosen = std::getenv("ORVALIS_BENCH_SERVER_NICE"))
            nice = std::atoi(chosen);
        if (nice != 0)
            setpriority(PRIO_PROCESS, 0, nice);
        // Never destroyed: the child ends by its signal.
        static test::HttpServer *server = new test::HttpServer();
        routes(*server);
        uint16_t port = server->port();
        if (write(fds[1], &port, sizeof port) != sizeof port)
            _exit(1);
        close(fds[1]);
        for (;;)
            pause();
    }
    close(fds[1]);
    if (_pid < 0 || read(fds[0], &_port, sizeof _port) != sizeof _port)
        _port = 0;
    close(fds[0]);
}

ChildServer::~ChildServer()
{
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
}

void *shared_memory(size_t bytes)
{
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

} // namespace orvalis::bench
