// A provider to try the running program against by hand or from
// demo_session.sh: the recorded Xtream answers on 127.0.0.1 for the user
// "ana" with the password "demo1234", and real media (made by GStreamer) at
// every live (HLS), movie and episode address.  Prints the server address, then
// serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <gst/gst.h>

#include "tests/player/player_media.h"
#include "tests/providers/xtream_test_server.h"
#include "tests/support/http_server.h"

using namespace orvalis;

namespace {

constexpr const char *DEMO_PASSWORD = "demo1234";

std::string read_whole(const std::string &path)
{
    std::string bytes;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        char buffer[1 << 16];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.append(buffer, got);
        std::fclose(file);
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    // Blocked before any server thread starts, so that sigwait gets them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        const std::string movie = read_whole(test::movie_clip(120));
        const std::string hls = test::hls_folder();
        test::XtreamTestServer server;
        server.set_password(DEMO_PASSWORD);
        for (const char *kind : {"/movie/", "/series/"})
            server.http().route(kind, [&movie](const test::Request &request) {
                test::Response response = test::HttpServer::ranged(request, movie);
                response.headers["Content-Type"] = "video/mp4";
                return response;
            });
        // Live channels are HLS: every channel's playlist is the same one,
        // its segments named relative to it.
        server.http().route("/live/", [&hls](const test::Request &request) {
            std::string name = request.path.substr(request.path.rfind('/') + 1);
            bool playlist = name.ends_with(".m3u8");
            test::Response response;
            response.body = read_whole(hls + "/" + (playlist ? "playlist.m3u8" : name));
            if (response.body.empty())
                response.status = 404;
            response.headers["Content-Type"] =
                playlist ? "application/vnd.apple.mpegurl" : "video/mp2t";
            return response;
        });
        std::printf("%s\n", server.address().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "demo_provider: %s\n", e.what());
        return 1;
    }
    return 0;
}
