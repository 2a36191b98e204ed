/*
 * Plays an Xtream provider by keeping one prepared answer per action name, with the empty name for
 * the account check. The constructor fills the table from the fixtures and routes player_api.php
 * to _handle, which runs the hook, checks the credentials and then looks up the action. Tests may
 * replace answers, password or hook while server threads are reading them, so these are guarded by
 * one lock.
 */
#include "tests/providers/xtream_test_server.h"

#include <fstream>
#include <sstream>

namespace orvalis::test {

namespace {

Response json_response(std::string body, int status = 200)
{
    Response response;
    response.status = status;
    response.headers["Content-Type"] = "application/json";
    response.body = std::move(body);
    return response;
}

} // namespace

std::string XtreamTestServer::fixture(const std::string &name)
{
    // Binary mode keeps the recorded bytes unchanged. A file that cannot be opened gives an empty
    // string, not an error.
    std::ifstream in(std::string(ORVALIS_FIXTURES_DIR) + "/xtream/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string XtreamTestServer::sample_user_info()
{
    return fixture("ektotv-user_info.json");
}

XtreamTestServer::XtreamTestServer(bool tls, std::string path) : _http(tls), _path(std::move(path))
{
    answer_user_info(sample_user_info());
    answer_json("get_live_categories", fixture("ektotv-get_live_categories.json"));
    answer_json("get_live_streams", fixture("ektotv-get_live_streams.json"));
    answer_json("get_vod_categories", R"([{"category_id":"1","category_name":"Action"},)"
                                      R"({"category_id":2,"category_name":"Drama"}])");
    answer_json("get_vod_streams", fixture("ektotv-get_vod_streams.json"));
    answer_json("get_series_categories", R"([{"category_id":"1","category_name":"Medical"},)"
                                         R"({"category_id":"2","category_name":"Family"}])");
    answer_json("get_series", fixture("ektotv-get_series.json"));
    answer_json("get_series_info", fixture("ektotv-get_series_info.json"));
    // Routed last, once the answers are in place. The handler keeps a pointer to this object.
    _http.route(_path + "/player_api.php",
                [this](const Request &request) { return _handle(request); });
}

std::string XtreamTestServer::address() const
{
    return _http.url(_path.empty() ? "" : _path);
}

void XtreamTestServer::answer(const std::string &action, Response response)
{
    std::lock_guard guard(_lock);
    _answers[action] = std::move(response);
}

void XtreamTestServer::answer_json(const std::string &action, std::string json, int status)
{
    answer(action, json_response(std::move(json), status));
}

void XtreamTestServer::answer_user_info(const std::string &user_info_json)
{
    // The object is pasted in as text, so the argument has to be complete JSON such as {"auth":1}.
    answer_json("", R"({"user_info":)" + user_info_json + R"(,"server_info":)" +
                        fixture("ektotv-server_info.json") + "}");
}

void XtreamTestServer::set_password(std::string password)
{
    std::lock_guard guard(_lock);
    _password = std::move(password);
}

void XtreamTestServer::on_request(std::function<void(const Request &)> hook)
{
    std::lock_guard guard(_lock);
    _hook = std::move(hook);
}

Response XtreamTestServer::_handle(const Request &request)
{
    std::function<void(const Request &)> hook;
    {
        std::lock_guard guard(_lock);
        // The hook is copied under the lock and called outside it, so a hook that sleeps does not
        // hold up other requests and may itself set answers.
        hook = _hook;
    }
    if (hook)
        hook(request);
    auto value = [&request](const char *key) {
        auto found = request.query.find(key);
        return found == request.query.end() ? std::string() : found->second;
    };
    std::string action = value("action");
    std::lock_guard guard(_lock);
    if (value("username") != USERNAME || value("password") != _password)
        return json_response(action.empty() ? R"({"user_info":{"auth":0}})" : "[]");
    auto found = _answers.find(action);
    // An action without a prepared answer gets an empty list with status 200.
    return found == _answers.end() ? json_response("[]") : found->second;
}

} // namespace orvalis::test
