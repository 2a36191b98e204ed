#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/language.h"
#include "catalog/m3u_reader.h"
#include "tests/support/http_server.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::Request;
using test::Response;

const std::string PLAYLIST = "#EXTM3U\n#EXTINF:-1 group-title=\"News\",Uno\nhttp://x/1\n";

// A valid playlist padded with a comment line to exactly `size` bytes.
std::string playlist_of_size(size_t size)
{
    std::string text = PLAYLIST + "#";
    text.append(size - text.size(), 'p');
    return text;
}

std::string load_error(const std::string &url, double timeout = 15)
{
    try {
        load_url(url, timeout);
    } catch (const PlaylistError &error) {
        return error.what();
    }
    return "";
}

class LoadUrl : public ::testing::Test
{
  protected:
    void SetUp() override { set_language("es"); }
    void TearDown() override { set_http_extra_ca_file(""); }
};

TEST_F(LoadUrl, DownloadsOverHttpAndHttps)
{
    for (bool tls : {false, true}) {
        HttpServer server(tls);
        server.serve_bytes("/list.m3u", "\xEF\xBB\xBF" + PLAYLIST);
        if (tls)
            set_http_extra_ca_file(server.certificate_file());
        std::string url = server.url("/list.m3u");
        Playlist playlist = load_url(url);
        ASSERT_EQ(playlist.channels.size(), 1u);
        EXPECT_EQ(playlist.channels[0].name(), "Uno");
        EXPECT_EQ(playlist.source, url);
        EXPECT_EQ(playlist.name, "127.0.0.1");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].headers.at("user-agent"), "Orvalis/0.1 (+Linux)");
    }
}

TEST_F(LoadUrl, CertificatesAreVerified)
{
    HttpServer server(true);
    server.serve_bytes("/list.m3u", PLAYLIST);
    std::string message = load_error(server.url("/list.m3u"));
    EXPECT_TRUE(message.starts_with("No se pudo descargar la lista: ")) << message;
}

TEST_F(LoadUrl, AnHttpsPlaylistIsNeverFetchedOverHttp)
{
    HttpServer plain;
    plain.serve_bytes("/list.m3u", PLAYLIST);
    HttpServer secure(true);
    set_http_extra_ca_file(secure.certificate_file());
    secure.route("/list.m3u", [&](const Request &) {
        Response response;
        response.status = 301;
        response.headers["Location"] = plain.url("/list.m3u");
        return response;
    });
    EXPECT_EQ(load_error(secure.url("/list.m3u")),
              "No se pudo descargar la lista: el servidor redirigió a una dirección sin cifrar "
              "(http), que no se sigue (curl 1)");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(LoadUrl, SizeLimitIsExactly20MiB)
{
    HttpServer server;
    server.serve_bytes("/exact.m3u", playlist_of_size(20971520));
    server.serve_bytes("/over.m3u", playlist_of_size(20971521));
    EXPECT_EQ(load_url(server.url("/exact.m3u")).channels.size(), 1u);
    EXPECT_EQ(load_error(server.url("/over.m3u")), "La lista supera el límite de 20 MB.");

    // Without a length announced the limit still holds.
    server.route("/endless", [](const Request &) {
        Response response;
        response.send_content_length = false;
        response.generate = [](uint64_t offset) {
            return offset > 30'000'000 ? std::string()
                                       : PLAYLIST + std::string(1 << 16, '#') + "\n";
        };
        return response;
    });
    EXPECT_EQ(load_error(server.url("/endless")), "La lista supera el límite de 20 MB.");
}

TEST_F(LoadUrl, HttpErrorsAndRedirects)
{
    HttpServer server;
    server.serve_bytes("/new.m3u", PLAYLIST);
    server.route("/old.m3u", [](const Request &) {
        Response response;
        response.status = 302;
        response.headers["Location"] = "/new.m3u";
        response.body = "moved";
        return response;
    });
    EXPECT_EQ(load_url(server.url("/old.m3u")).channels.size(), 1u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/new.m3u");
    EXPECT_EQ(requests[1].headers.at("user-agent"), "Orvalis/0.1 (+Linux)");

    // The stored source keeps no password.
    std::string port = std::to_string(server.port());
    EXPECT_EQ(load_url("http://user:s3cret@127.0.0.1:" + port + "/new.m3u").source,
              "http://user@127.0.0.1:" + port + "/new.m3u");
    const std::pair<std::string, std::string> queries[] = {
        {"?username=u&password=s3cret&type=m3u_plus", "?username=u&password=***&type=m3u_plus"},
        {"?PASS=a&pwd=b&Passwd=c#top", "?PASS=***&pwd=***&Passwd=***#top"},
        {"?pass%77ord=s3cret&passport=1&password", "?pass%77ord=***&passport=1&password"},
        {"?password=&x=1", "?password=***&x=1"},
    };
    for (const auto &[query, stored] : queries)
        EXPECT_EQ(load_url(server.url("/new.m3u" + query)).source, server.url("/new.m3u" + stored))
            << query;
    EXPECT_EQ(load_error("http://user:s3cret@127.0.0.1:" + port + "/missing"),
              "No se pudo descargar la lista: el servidor no encontró lo que se pidió (HTTP 404)");

    set_language("en");
    EXPECT_EQ(load_error(server.url("/missing")),
              "The playlist could not be downloaded: the server did not find what was asked for "
              "(HTTP 404)");
}

TEST_F(LoadUrl, OtherSchemesAreRefusedBeforeConnecting)
{
    HttpServer server;
    server.serve_bytes("/list.m3u", PLAYLIST);
    std::string address = "127.0.0.1:" + std::to_string(server.port()) + "/list.m3u";
    for (const std::string &url :
         {"ftp://" + address, address, std::string("file:///etc/passwd"), std::string()}) {
        EXPECT_EQ(load_error(url), "La dirección debe comenzar con http:// o https://.") << url;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(load_url("HTTP://" + address).name, "127.0.0.1");
}

TEST_F(LoadUrl, TimeOutIsTheGivenOne)
{
    HttpServer server;
    server.route("/slow.m3u", [](const Request &) {
        Response response;
        response.body = PLAYLIST;
        response.stall = 10s;
        return response;
    });
    auto start = std::chrono::steady_clock::now();
    std::string message = load_error(server.url("/slow.m3u"), 0.5);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(message.starts_with("No se pudo descargar la lista: ")) << message;
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LT(elapsed, 3s);
}

TEST_F(LoadUrl, ConnectionFailuresAreDownloadErrors)
{
    uint16_t port;
    {
        HttpServer gone;
        port = gone.port();
    }
    std::string message = load_error("http://127.0.0.1:" + std::to_string(port) + "/x.m3u");
    EXPECT_TRUE(message.starts_with("No se pudo descargar la lista: ")) << message;
}

} // namespace
} // namespace orvalis
