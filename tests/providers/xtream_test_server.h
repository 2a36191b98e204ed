#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/http_server.h"

namespace orvalis::test {

// A provider that speaks the Xtream API on 127.0.0.1, answering from the
// recorded sample answers unless a test sets its own answer for an action.
// Wrong credentials get the "auth": 0 answer real panels send.
class XtreamTestServer
{
  public:
    static constexpr const char *USERNAME = "ana";
    static constexpr const char *PASSWORD = "s3cret & =?";
    // Another password the server accepts from now on.
    void set_password(std::string password);

    explicit XtreamTestServer(bool tls = false, std::string path = "");

    // The server address to give the client ("http://127.0.0.1:PORT/path").
    std::string address() const;
    HttpServer &http() { return _http; }

    // The answer for an action; "" is the account check.
    void answer(const std::string &action, Response response);
    void answer_json(const std::string &action, std::string json, int status = 200);
    // The account check with this user_info object.
    void answer_user_info(const std::string &user_info_json);

    // Runs on the server's thread before each answer (to count or delay).
    void on_request(std::function<void(const Request &)> hook);

    static std::string fixture(const std::string &name);
    static std::string sample_user_info();

  private:
    Response _handle(const Request &request);

    HttpServer _http;
    std::string _path;
    std::string _password = PASSWORD;
    std::mutex _lock;
    std::map<std::string, Response> _answers;
    std::function<void(const Request &)> _hook;
};

} // namespace orvalis::test
