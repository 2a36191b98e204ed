#include "tests/support/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>

#include "base/gobject_ptr.h"
#include "base/http_client.h"

namespace fs = std::filesystem;

namespace orvalis::test {

namespace {

// Limits how much is read while looking for the end of a request head, so a client that sends no
// blank line cannot make the buffer grow forever.
constexpr size_t MAX_HEAD = 64 * 1024;
// The most body bytes sent per write when the response sets no chunk size of its own.
constexpr size_t PIECE = 64 * 1024;

std::string reason_phrase(int status)
{
    std::string_view phrase = orvalis::http_reason_phrase(status);
    // A status without a known phrase still gets a word, so the status line keeps its three parts.
    return phrase.empty() ? "Status" : std::string(phrase);
}

std::string lower(std::string text)
{
    // The lambda takes an unsigned char because tolower() is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

std::string unescape(std::string text)
{
    // Plus signs are turned into spaces before the percent escapes are decoded, so an escaped plus
    // survives: "a%2Bb+c" becomes "a+b c". In the other order both would end up as spaces. When
    // the escapes are malformed, GLib returns null and the text is kept with only the plus signs
    // replaced.
    std::replace(text.begin(), text.end(), '+', ' ');
    GCharPtr plain(g_uri_unescape_string(text.c_str(), nullptr));
    return plain ? std::string(plain.get()) : text;
}

// Splits a head, passed without its closing blank line, into the request's fields. "GET /a?x=1+2&y
// HTTP/1.1" gives method "GET", path "/a", and a query with x = "1 2" and y empty; target keeps
// the text as sent. Returns false only when the first line lacks its two spaces.
bool parse_head(const std::string &head, Request &request)
{
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t a = first.find(' ');
    size_t b = a == std::string::npos ? a : first.find(' ', a + 1);
    if (b == std::string::npos)
        return false;
    request.method = first.substr(0, a);
    request.target = first.substr(a + 1, b - a - 1);
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) {
        std::string query = request.target.substr(question + 1);
        size_t start = 0;
        while (start <= query.size()) {
            size_t amp = query.find('&', start);
            std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
            if (!pair.empty()) {
                size_t eq = pair.find('=');
                // Name and value are decoded after the split, so an escaped "&" or "=" inside a
                // value does not divide it. A repeated name keeps its last value.
                request.query[unescape(pair.substr(0, eq))] =
                    eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
            }
            if (amp == std::string::npos)
                break;
            start = amp + 1;
        }
    }
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        // The last header has no line end, because the caller cut the head at the blank line.
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        at = end + 2;
    }
    return true;
}

// Makes a self-signed certificate for 127.0.0.1 in `folder`.
void make_certificate(const fs::path &folder, const fs::path &cert, const fs::path &key)
{
    std::string cert_arg = cert.string(), key_arg = key.string();
    // The arguments go to openssl directly, without a shell, so paths need no quoting. -nodes
    // leaves the key without a passphrase, which nobody could type here, and the subjectAltName
    // carries the IP address because url() names the server by address and not by host name.
    const char *argv[] = {"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:prime256v1",
                          "-nodes",
                          "-days",
                          "2",
                          "-subj",
                          "/CN=127.0.0.1",
                          "-addext",
                          "subjectAltName=IP:127.0.0.1",
                          "-keyout",
                          key_arg.c_str(),
                          "-out",
                          cert_arg.c_str(),
                          nullptr};
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    GError *error = nullptr;
    gboolean ran = g_spawn_sync(folder.c_str(), const_cast<gchar **>(argv), nullptr,
                                G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error);
    GCharPtr out_owner(out), err_owner(err);
    GErrorPtr error_owner(error);
    // g_spawn_sync() succeeds as soon as the program could be run, so the exit status needs its
    // own check. The message prefers the spawn error and falls back to what openssl printed.
    if (!ran || !g_spawn_check_wait_status(status, nullptr))
        throw std::runtime_error(std::string("openssl failed: ") + (error ? error->message
                                                                    : err ? err
                                                                          : ""));
}

// A connection's thread and its finished flag. The flag is shared, so the thread sets its own copy
// of the pointer and does not have to reach into the worker list.
struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

} // namespace

// The server's state, shared by the acceptor, the workers and the test's thread. The members
// before the lock are set by the constructor before the acceptor starts and are read without
// locking.
struct HttpServer::Impl {
    bool tls = false;
    GObjectPtr<GSocketListener> listener;
    GObjectPtr<GCancellable> cancellable;
    GObjectPtr<GTlsCertificate> certificate;
    fs::path folder;
    fs::path certificate_path;
    uint16_t port = 0;

    // Guards stopping, routes, requests and the worker list while the acceptor runs. It is mutable
    // so that const lookups can take it.
    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::vector<std::pair<std::string, Handler>> routes;
    std::vector<Request> requests;
    std::list<Worker> workers;
    std::thread acceptor;

    void accept_loop();
    void serve(GSocketConnection *connection);
    bool respond(GIOStream *stream, const Request &request, const Response &response);
    Handler find_handler(const std::string &path) const;

    // Sleeps unless the server stops first; false when it stops.
    bool pause(std::chrono::milliseconds duration)
    {
        // The wait tests the flag before it sleeps, so a stop that came before this call is not
        // missed. With a zero duration it returns at once.
        std::unique_lock guard(lock);
        return !wake.wait_for(guard, duration, [this] { return stopping; });
    }

    bool write(GOutputStream *out, std::string_view bytes)
    {
        return g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr,
                                         cancellable.get(), nullptr);
    }
};

// Prepares everything the threads read and starts the acceptor last. Once the constructor returns
// the socket is listening, so a test can connect straight away. A step that fails throws with its
// reason.
HttpServer::HttpServer(bool tls) : _impl(std::make_unique<Impl>())
{
    Impl &s = *_impl;
    s.tls = tls;
    s.cancellable = adopt(g_cancellable_new());

    std::string pattern = (fs::temp_directory_path() / "orvalis-server-XXXXXX").string();
    // mkdtemp() writes the folder's real name over the X's in this same string, so pattern is
    // usable as a path only after the call.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make the server folder");
    s.folder = pattern;
    if (tls) {
        s.certificate_path = s.folder / "cert.pem";
        fs::path key = s.folder / "key.pem";
        make_certificate(s.folder, s.certificate_path, key);
        GError *error = nullptr;
        s.certificate = adopt(
            g_tls_certificate_new_from_files(s.certificate_path.c_str(), key.c_str(), &error));
        GErrorPtr error_owner(error);
        if (!s.certificate)
            throw std::runtime_error(std::string("certificate: ") + error->message);
    }

    s.listener = adopt(g_socket_listener_new());
    // Port 0 lets the system choose a free port, so several servers can run side by side; the
    // number chosen is read back from the effective address below.
    auto address = adopt(g_inet_socket_address_new_from_string("127.0.0.1", 0));
    GSocketAddress *effective = nullptr;
    GError *error = nullptr;
    if (!g_socket_listener_add_address(s.listener.get(), address.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &error)) {
        GErrorPtr error_owner(error);
        throw std::runtime_error(std::string("listen: ") + error->message);
    }
    auto bound = adopt(effective);
    s.port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// The order matters. The flag is set and announced to end pauses, and the cancellable then ends
// blocked accepts, reads and writes. A handler blocked in its own code is reached by neither, so
// it must be released before the server goes or the join below waits for it.
HttpServer::~HttpServer()
{
    Impl &s = *_impl;
    {
        std::lock_guard guard(s.lock);
        s.stopping = true;
    }
    s.wake.notify_all();
    g_cancellable_cancel(s.cancellable.get());
    g_socket_listener_close(s.listener.get());
    // The acceptor goes first: it is the only thread that adds or removes workers, so after this
    // join the list can be walked without the lock.
    if (s.acceptor.joinable())
        s.acceptor.join();
    for (Worker &worker : s.workers)
        worker.thread.join();
    std::error_code ec;
    fs::remove_all(s.folder, ec);
}

void HttpServer::Impl::accept_loop()
{
    for (;;) {
        GError *error = nullptr;
        GSocketConnection *accepted =
            g_socket_listener_accept(listener.get(), nullptr, cancellable.get(), &error);
        GErrorPtr error_owner(error);
        if (!accepted) {
            // Cancellation is what ends the loop; after another accept error it goes on to the
            // next connection.
            if (g_cancellable_is_cancelled(cancellable.get()))
                return;
            continue;
        }
        auto connection = adopt(accepted);
        std::lock_guard guard(lock);
        // A connection that was accepted just as the stop came is dropped instead of getting a new
        // worker.
        if (stopping)
            return;
        // Finished connections are joined as new ones come, so a long test
        // does not pile up threads.
        workers.remove_if([](Worker &w) {
            // Joining with the lock held cannot deadlock: the flag is set only after serve() has
            // returned, so a worker marked done no longer needs the lock.
            if (!w.done->load())
                return false;
            w.thread.join();
            return true;
        });
        Worker &worker = workers.emplace_back();
        // The thread holds its own reference to the connection, because the acceptor's goes away
        // at the end of this turn of the loop.
        worker.thread = std::thread([this, connection, done = worker.done] {
            serve(connection.get());
            done->store(true);
        });
    }
}

// Picks the longest prefix that matches: with "/a" and "/a/b" registered, "/a/b/c" goes to "/a/b".
// For equal prefixes the first one registered stays. The handler is returned as a copy, so it can
// run without the lock while route() adds others; an empty one means no match.
Handler HttpServer::Impl::find_handler(const std::string &path) const
{
    std::lock_guard guard(lock);
    const Handler *best = nullptr;
    size_t best_length = 0;
    for (const auto &[prefix, handler] : routes) {
        if (path.starts_with(prefix) && (!best || prefix.size() > best_length)) {
            best = &handler;
            best_length = prefix.size();
        }
    }
    return best ? *best : Handler{};
}

// Handles one connection on its worker thread, from the optional TLS handshake to the close. There
// is one request per connection, as respond() announces with "Connection: close".
void HttpServer::Impl::serve(GSocketConnection *connection)
{
    GObjectPtr<GIOStream> stream = retain(G_IO_STREAM(connection));
    if (tls) {
        GError *error = nullptr;
        GIOStream *wrapped =
            g_tls_server_connection_new(G_IO_STREAM(connection), certificate.get(), &error);
        GErrorPtr error_owner(error);
        if (!wrapped)
            return;
        stream = adopt(wrapped);
        if (!g_tls_connection_handshake(G_TLS_CONNECTION(stream.get()), cancellable.get(),
                                        nullptr)) {
            g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
            return;
        }
    }

    GInputStream *in = g_io_stream_get_input_stream(stream.get());
    std::string head;
    char buffer[4096];
    // The whole head is searched after each read because the blank line may be split between two
    // reads. The loop also ends on end of stream, on an error and on cancellation.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_HEAD) {
        gssize got = g_input_stream_read(in, buffer, sizeof buffer, cancellable.get(), nullptr);
        if (got <= 0)
            break;
        head.append(buffer, static_cast<size_t>(got));
    }
    size_t end = head.find("\r\n\r\n");
    Request request;
    // A head that is incomplete or has a malformed first line is neither recorded nor answered;
    // the connection is just closed.
    if (end != std::string::npos && parse_head(head.substr(0, end), request)) {
        {
            std::lock_guard guard(lock);
            // The request is recorded before its handler runs, so a test can see that it arrived
            // while the handler is still held back.
            requests.push_back(request);
        }
        Response response;
        Handler handler = find_handler(request.path);
        if (!handler) {
            response.status = 404;
            response.body = "not found";
        } else {
            // An exception that left the thread's function would end the whole test program, so it
            // becomes a 500 answer with the message as its body.
            try {
                response = handler(request);
            } catch (const std::exception &error) {
                response = Response{};
                response.status = 500;
                response.body = error.what();
            } catch (...) {
                response = Response{};
                response.status = 500;
            }
        }
        respond(stream.get(), request, response);
    }
    g_io_stream_close(stream.get(), nullptr, nullptr);
    if (tls)
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
}

// Sends the head and then the body in pieces, applying the stalls, pauses and cuts the response
// asks for. Returns true only when the whole body went out; false covers failed writes, a stopping
// server, planned cuts and HEAD requests.
bool HttpServer::Impl::respond(GIOStream *stream, const Request &request, const Response &response)
{
    GOutputStream *out = g_io_stream_get_output_stream(stream);
    const bool chunked = response.chunked_encoding;
    std::string head =
        "HTTP/1.1 " + std::to_string(response.status) + " " +
        (response.reason.empty() ? reason_phrase(response.status) : response.reason) + "\r\n";
    bool has_length = false;
    for (const auto &[name, value] : response.headers) {
        has_length = has_length || lower(name) == "content-length";
        head += name + ": " + value + "\r\n";
    }
    // A Content-Length given by the handler wins, even when it does not match the body, and a
    // chunked response gets none. A generator has no known size, so its length is sent only when
    // generated_length is set.
    if (!has_length && response.send_content_length && !chunked) {
        if (!response.generate)
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        else if (response.generated_length)
            head += "Content-Length: " + std::to_string(*response.generated_length) + "\r\n";
    }
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    // A HEAD request gets the same headers as a GET, including the length, but no body.
    if (!write(out, head) || request.method == "HEAD")
        return false;

    // Without a cut, the stall falls between the head and the body; with one, it comes after the
    // last byte sent.
    if (!response.cut_after && response.stall.count() > 0 && !pause(response.stall))
        return false;
    // A cut at 0 lets the head through and no body byte, then holds the connection for the stall
    // before it closes.
    if (response.cut_after == size_t{0}) {
        pause(response.stall);
        return false;
    }

    uint64_t offset = 0;
    size_t body_at = 0;
    std::string generated;
    size_t generated_at = 0;
    const size_t piece_size = response.chunk > 0 ? response.chunk : PIECE;
    for (;;) {
        // The next piece, from the body or the generator.
        std::string_view piece;
        if (response.generate) {
            // The generator is asked again only when its last text is used up, and it gets the
            // number of body bytes sent so far. An empty text ends the body.
            if (generated_at >= generated.size()) {
                generated = response.generate(offset);
                generated_at = 0;
                if (generated.empty())
                    break;
            }
            piece = std::string_view(generated).substr(generated_at, piece_size);
        } else {
            if (body_at >= response.body.size())
                break;
            piece = std::string_view(response.body).substr(body_at, piece_size);
        }
        bool cut = false;
        // Shortens the piece that reaches the limit. With cut_after 5, chunk 3 and an 8-byte body,
        // the first piece sends 3 bytes and the second is cut to 5 - 3 = 2, while Content-Length
        // still says 8. The subtraction cannot wrap, because reaching the limit ends the loop.
        if (response.cut_after && offset + piece.size() >= *response.cut_after) {
            piece = piece.substr(0, *response.cut_after - offset);
            cut = true;
        }
        if (!piece.empty()) {
            if (chunked) {
                char size_line[32];
                // Chunked encoding states each size in hexadecimal, so a full piece of 65536 bytes
                // is announced as "10000".
                int n = g_snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
                if (!write(out, std::string_view(size_line, static_cast<size_t>(n))))
                    return false;
            }
            if (!write(out, piece) || (chunked && !write(out, "\r\n")))
                return false;
        }
        offset += piece.size();
        body_at += piece.size();
        generated_at += piece.size();
        if (cut) {
            if (response.stall.count() > 0)
                pause(response.stall);
            return false;
        }
        if (response.chunk > 0 && response.chunk_pause.count() > 0 && !pause(response.chunk_pause))
            return false;
    }
    // The zero-size chunk marks a complete body. A cut response returns before this, so the client
    // can tell that the transfer broke off.
    if (chunked)
        return write(out, "0\r\n\r\n");
    return true;
}

// Takes the lock because workers may be searching the routes, so a test can add one while the
// server is running.
void HttpServer::route(const std::string &prefix, Handler handler)
{
    std::lock_guard guard(_impl->lock);
    _impl->routes.emplace_back(prefix, std::move(handler));
}

void HttpServer::serve_bytes(const std::string &path, std::string bytes)
{
    // The handler is copied for each request, so the bytes sit behind a shared pointer and are not
    // copied along with it. As with other routes, the path is matched as a prefix.
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    route(path, [shared](const Request &request) { return ranged(request, *shared); });
}

std::string HttpServer::url(const std::string &target) const
{
    // The target is appended as it stands, so it has to begin with a slash and be escaped already.
    return std::string(_impl->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
           target;
}

uint16_t HttpServer::port() const
{
    return _impl->port;
}

std::string HttpServer::certificate_file() const
{
    return _impl->certificate_path.string();
}

// Returns a copy made under the lock, so the caller can go through it while workers keep
// recording.
std::vector<Request> HttpServer::requests() const
{
    std::lock_guard guard(_impl->lock);
    return _impl->requests;
}

// Answers "bytes=start-" and "bytes=start-last" with status 206 and that part. For 10 bytes,
// "bytes=4-" gives "bytes 4-9/10" and a body of 9 - 4 + 1 = 6 bytes. Without a Range header, or
// with a form it does not handle, it returns the whole content.
Response HttpServer::ranged(const Request &request, const std::string &bytes)
{
    Response response;
    response.headers["Accept-Ranges"] = "bytes";
    auto range = request.headers.find("range");
    unsigned long long start = 0, last = 0;
    bool has_last = false;
    if (range != request.headers.end() && range->second.starts_with("bytes=")) {
        std::string bounds = range->second.substr(6);
        size_t dash = bounds.find('-');
        char *end = nullptr;
        // A dash in first place, as in "bytes=-5", has no start and is answered with the whole
        // content.
        if (dash != std::string::npos && dash > 0) {
            start = std::strtoull(bounds.c_str(), &end, 10);
            if (dash + 1 < bounds.size()) {
                last = std::strtoull(bounds.c_str() + dash + 1, &end, 10);
                has_last = true;
            }
            // A start at or past the end gives 416 with the real size. Empty content also ends
            // here, since 0 >= 0, which keeps the size - 1 below from wrapping.
            if (start >= bytes.size()) {
                response.status = 416;
                response.headers["Content-Range"] = "bytes */" + std::to_string(bytes.size());
                return response;
            }
            // An open or too large end is brought back to the last byte: for 10 bytes,
            // "bytes=4-20" is served as 4-9.
            if (!has_last || last >= bytes.size())
                last = bytes.size() - 1;
            // A range that runs backwards, such as "bytes=5-2", is ignored and falls through to
            // the whole content.
            if (last >= start) {
                response.status = 206;
                response.headers["Content-Range"] = "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(bytes.size());
                response.body = bytes.substr(start, last - start + 1);
                return response;
            }
        }
    }
    response.body = bytes;
    return response;
}

} // namespace orvalis::test
