#include "providers/xtream_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <glib.h>

#include "base/boundary.h"
#include "base/free_memory.h"
#include "base/http_client.h"
#include "base/language.h"
#include "base/network_failure.h"
#include "base/timing.h"
#include "providers/json_buffer.h"
#include "providers/xtream_account.h"
#include "providers/xtream_address.h"
#include "providers/xtream_episodes.h"
#include "providers/xtream_lists.h"
#include "providers/xtream_text.h"

namespace orvalis {
namespace {

constexpr int POOL_SIZE = 4;

} // namespace

// Every error is an XtreamError whose message never holds the address.
JsonBuffer XtreamClient::_read_json(const std::string &url) const
{
    JsonBuffer body;
    _read_json(url, body, {});
    return body;
}

void XtreamClient::_read_json(const std::string &url, JsonBuffer &body,
                              const std::function<void()> &arrived) const
{
    HttpOptions options;
    options.headers = {"User-Agent: " + std::string(XTREAM_USER_AGENT), "Accept: application/json"};
    options.connect_timeout_ms = _timeout_ms;
    options.read_timeout_ms = _timeout_ms;
    options.max_bytes = XTREAM_MAX_ANSWER_BYTES;
    HttpResponse response;
    try {
        response = http_get(url, options, [&](std::string_view piece) {
            body.append(piece);
            if (arrived && body.size() <= XTREAM_MAX_ANSWER_BYTES)
                arrived();
            return true;
        });
    } catch (const HttpError &error) {
        if (error.kind == HttpError::kStatus && (error.status == 401 || error.status == 403))
            throw XtreamError(_("El servidor rechazó el usuario o la contraseña."));
        throw XtreamError(format(_("No se pudo contactar con el proveedor: {detail}."), "detail",
                                 network_failure_text(error)));
    }
    if (response.truncated || body.size() > XTREAM_MAX_ANSWER_BYTES)
        throw XtreamError(_("La respuesta del proveedor es demasiado grande."));
}

XtreamResult XtreamClient::connect(std::string_view server, std::string_view username,
                                   const std::string &password) const
{
    std::string normalized = normalize_server(server);
    std::string user = checked_username(username);
    if (password.empty())
        throw XtreamError(_("Escribe la contraseña."));
    const std::string base = request_base(normalized, user, password);

    Account account = read_account(_read_json(base).json());
    CatalogContext context{server_key(normalized), user, account.live_format};

    std::array<ListPart, 6> parts;
    std::array<std::atomic<bool>, 6> failed{};
    std::atomic<size_t> next{0};
    // Lists are read while they download, a slice at a time, and their
    // answers' pages go back to the system behind the reading: neither an
    // answer nor a parser's index of it is ever held whole.
    auto work = [&] {
        for (size_t list; (list = next++) < parts.size();) {
            try {
                TimingScope timing(LIST_ACTIONS[list]);
                JsonBuffer body;
                ListReader reader(static_cast<ListKind>(list), context);
                auto release = [&body](size_t begin, size_t end) { body.release(begin, end); };
                _read_json(base + "&action=" + std::string(LIST_ACTIONS[list]), body,
                           [&] { reader.read(body.json(), false, release); });
                reader.read(body.json(), true, release);
                parts[list] = reader.take();
            } catch (...) {
                // A failed list only leaves its part of the catalogue empty;
                // the caller is told, so that a refresh can keep the old one.
                failed[list] = true;
            }
            // A large list leaves its parse buffers free in this worker's
            // arena; handing them back keeps them from adding to the peak
            // of the lists still being read.
            return_free_memory();
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < POOL_SIZE; ++i) {
        try {
            pool.emplace_back([&] { guarded(G_LOG_DOMAIN, "provider list worker", work); });
        } catch (const std::system_error &) {
            // The threads already started share the lists out between them.
            break;
        }
    }
    if (pool.empty())
        work();
    for (auto &thread : pool)
        thread.join();
    TimingScope timing("provider catalogue assembled");
    XtreamResult result = assemble(normalized, context, account, parts);
    constexpr ContentKind KINDS[] = {ContentKind::LIVE, ContentKind::MOVIE, ContentKind::SERIES};
    for (size_t kind = 0; kind < 3; ++kind)
        if (failed[2 * kind] || failed[2 * kind + 1])
            result.failed_kinds.push_back(KINDS[kind]);
    return result;
}

void keep_failed_kinds(XtreamResult &result, const Catalog &previous)
{
    if (result.failed_kinds.empty())
        return;
    const Catalog &fresh = result.playlist.channels;
    Catalog joined;
    joined.reserve(fresh.size() + previous.size(), 0);
    for (ContentKind kind : {ContentKind::LIVE, ContentKind::MOVIE, ContentKind::SERIES}) {
        bool failed = std::find(result.failed_kinds.begin(), result.failed_kinds.end(), kind) !=
                      result.failed_kinds.end();
        const Catalog &from = failed ? previous : fresh;
        for (Catalog::Index i = 0; i < from.size(); ++i)
            if (from[i].kind() == kind)
                joined.add(from[i].channel());
    }
    joined.seal();
    result.playlist.channels = std::move(joined);
}

XtreamResult XtreamClient::create_playlist(std::string_view server, std::string_view username,
                                           const Answers &answers)
{
    std::string normalized(server);
    Account account = read_account(JsonBuffer::copy_of(answers.account).json());
    CatalogContext context{server_key(normalized), std::string(trim_ascii(username)),
                           account.live_format};
    const std::optional<std::string> *lists[] = {&answers.live_categories,   &answers.live_streams,
                                                 &answers.vod_categories,    &answers.vod_streams,
                                                 &answers.series_categories, &answers.series};
    // The three lists of entries on threads of their own, as connect reads
    // them while they arrive.
    std::array<ListPart, 6> parts;
    std::array<std::exception_ptr, 6> failures;
    auto read = [&](size_t list) {
        try {
            if (!*lists[list])
                return;
            const std::string &answer = **lists[list];
            auto kind = static_cast<ListKind>(list);
            if (list % 2 == 1) {
                // Lists of entries are read where they lie: each slice is
                // parsed from a padded copy of its own.
                parts[list] = read_list(
                    kind, simdjson::padded_string_view(answer.data(), answer.size(), answer.size()),
                    context);
            } else {
                JsonBuffer body = JsonBuffer::copy_of(answer);
                parts[list] = read_list(kind, body.json(), context);
            }
        } catch (...) {
            failures[list] = std::current_exception();
        }
    };
    std::vector<std::thread> readers;
    for (size_t list = 0; list < parts.size(); ++list) {
        if (list % 2 == 1) {
            try {
                readers.emplace_back(read, list);
                continue;
            } catch (const std::system_error &) {
                // No thread to be had: read it here.
            }
        }
        read(list);
    }
    for (std::thread &reader : readers)
        reader.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    return assemble(normalized, context, account, parts);
}

std::vector<Channel> XtreamClient::get_series_episodes(std::string_view server,
                                                       std::string_view username,
                                                       const std::string &password,
                                                       std::string_view series_id) const
{
    std::string normalized = normalize_server(server);
    std::string user(trim_ascii(username));
    JsonBuffer answer = _read_json(request_base(normalized, user, password) +
                                   "&action=get_series_info&series_id=" + form_encode(series_id));
    return read_series_episodes(normalized, user, answer.view());
}

} // namespace orvalis
