#include "app/catalog/media_image_loader.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/boundary.h"
#include "base/disk_cache.h"
#include "base/free_memory.h"
#include "base/http_client.h"
#include "base/unicode_text.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace orvalis {

namespace {

// Bytes handed to the header reader at a time: the size of an image is in
// its first few hundred bytes, so one piece nearly always tells it.
constexpr gsize HEADER_PIECE = 16384;

bool is_fetchable(const std::string &address)
{
    GCharPtr scheme(g_uri_parse_scheme(address.c_str()));
    return scheme && (g_ascii_strcasecmp(scheme.get(), "http") == 0 ||
                      g_ascii_strcasecmp(scheme.get(), "https") == 0);
}

// The memory a decoded image takes, as the budget counts it.
uint64_t image_bytes(int width, int height)
{
    return uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 4;
}

uint64_t texture_bytes(GdkTexture *texture)
{
    return image_bytes(gdk_texture_get_width(texture), gdk_texture_get_height(texture));
}

struct BytesDeleter {
    void operator()(GBytes *bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesDeleter>;

// The memory the decoded image would take (width × height × 4), read from
// its header as GdkPixbuf's own file-information call does: the loader is
// told to stop once the size is known, before it allocates the picture.
// Nothing when no loader can tell.
std::optional<uint64_t> announced_bytes(GBytes *bytes)
{
    auto loader = adopt(gdk_pixbuf_loader_new());
    std::optional<uint64_t> announced;
    g_signal_connect(
        loader.get(), "size-prepared",
        G_CALLBACK(+[](GdkPixbufLoader *loader, gint width, gint height, gpointer data) {
            *static_cast<std::optional<uint64_t> *>(data) = image_bytes(width, height);
            gdk_pixbuf_loader_set_size(loader, 0, 0);
        }),
        &announced);
    gsize length = 0;
    const auto *data = static_cast<const guchar *>(g_bytes_get_data(bytes, &length));
    for (gsize at = 0; at < length && !announced;) {
        gsize piece = std::min(HEADER_PIECE, length - at);
        if (!gdk_pixbuf_loader_write(loader.get(), data + at, piece, nullptr))
            break;
        at += piece;
    }
    // Closing a loader that stopped early reports an error; only the size
    // was wanted.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return announced;
}

// The texture of the bytes, or nothing when they are not an image this
// system decodes or the image alone would exceed the memory budget (a few
// kilobytes of PNG can claim gigabytes of pixels).  Runs on a worker.
GObjectPtr<GdkTexture> decode_image(std::string bytes)
{
    auto *owned = new std::string(std::move(bytes));
    BytesPtr data(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string *>(p); },
        owned));
    std::optional<uint64_t> announced = announced_bytes(data.get());
    if (announced && *announced > MediaImageLoader::MAX_MEMORY_BYTES)
        return {};
    GError *error = nullptr;
    GdkTexture *texture = gdk_texture_new_from_bytes(data.get(), &error);
    if (error)
        g_error_free(error);
    return adopt(texture);
}

} // namespace

std::string image_accept_header(const std::set<std::string> &decodable)
{
    std::string header;
    for (const char *compact : {"image/avif", "image/webp"})
        if (decodable.contains(compact))
            header += std::string(compact) + ",";
    return header + "image/png,image/jpeg,image/*;q=0.8";
}

std::set<std::string> decodable_image_types()
{
    std::set<std::string> types{"image/png", "image/jpeg"};
    GSList *formats = gdk_pixbuf_get_formats();
    for (GSList *item = formats; item; item = item->next) {
        auto *format = static_cast<GdkPixbufFormat *>(item->data);
        if (gdk_pixbuf_format_is_disabled(format))
            continue;
        gchar **mime_types = gdk_pixbuf_format_get_mime_types(format);
        for (gchar **type = mime_types; type && *type; ++type)
            types.insert(lower_ascii(*type));
        g_strfreev(mime_types);
    }
    g_slist_free(formats);
    return types;
}

// What the workers use; a transfer still running after the loader is gone
// keeps it alive.
struct MediaImageLoader::Shared {
    explicit Shared(fs::path folder) : cache(std::move(folder)) {}

    bool is_wanted(const std::string &address, uint64_t generation) const
    {
        std::lock_guard guard(lock);
        auto it = wanted.find(address);
        return it != wanted.end() && it->second == generation;
    }
    void set_wanted(const std::string &address, uint64_t generation)
    {
        std::lock_guard guard(lock);
        wanted[address] = generation;
    }
    void forget_wanted(const std::string &address)
    {
        std::lock_guard guard(lock);
        wanted.erase(address);
    }

    const DiskCache cache;
    HttpOptions http; // set before the first task, then only read
    std::atomic<bool> stopped = false;
    // The generation of each pending request that still has callbacks: the
    // main loop changes it with the pending map, workers read it before
    // decoding, both under the lock.
    mutable std::mutex lock;
    std::unordered_map<std::string, uint64_t> wanted;
};

// One piece of work for the pool: a transfer, or the pruning when the
// address is empty.
struct MediaImageLoader::Task {
    std::shared_ptr<Shared> shared;
    Lifetime::Token token;
    MediaImageLoader *loader = nullptr; // reached only through the token
    std::string address;
    uint64_t generation = 0;
};

MediaImageLoader::MediaImageLoader() : MediaImageLoader(cache_dir() / CACHE_DIRNAME) {}

MediaImageLoader::MediaImageLoader(fs::path cache_folder)
    : _shared(std::make_shared<Shared>(std::move(cache_folder))),
      _accept_header(image_accept_header(decodable_image_types()))
{
    // A cache folder that cannot be made only loses the disk copies.
    _shared->cache.create();
    HttpOptions &http = _shared->http;
    http.headers = {"User-Agent: " + std::string(USER_AGENT), "Accept: " + _accept_header};
    http.connect_timeout_ms = TIMEOUT_MS;
    http.read_timeout_ms = TIMEOUT_MS;
    http.max_bytes = MAX_DOWNLOAD_BYTES;
    http.follow_redirects = true;

    GError *error = nullptr;
    _pool = g_thread_pool_new(_run_task, nullptr, int(MAX_ACTIVE_REQUESTS), false, &error);
    if (!_pool) {
        g_warning("covers cannot load: %s", error ? error->message : "no worker threads");
        g_clear_error(&error);
        return;
    }
    g_thread_pool_push(_pool, new Task{_shared, _lifetime.token(), this, {}, 0}, nullptr);
}

MediaImageLoader::~MediaImageLoader()
{
    shutdown();
}

const fs::path &MediaImageLoader::cache_folder() const
{
    return _shared->cache.folder();
}

std::optional<ImageRequest> MediaImageLoader::load(std::string_view raw_address,
                                                   ImageCallback callback)
{
    std::string address(strip_text(raw_address));
    if (_shut_down || !_pool || !is_fetchable(address)) {
        guarded(G_LOG_DOMAIN, "cover callback", [&] { callback(nullptr); });
        return std::nullopt;
    }
    if (auto kept = _textures.find(address); kept != _textures.end()) {
        _use_order.splice(_use_order.end(), _use_order, kept->second.use);
        // The callback may load more covers and push this one out.
        GObjectPtr<GdkTexture> texture = kept->second.texture;
        guarded(G_LOG_DOMAIN, "cover callback", [&] { callback(texture.get()); });
        return std::nullopt;
    }

    uint64_t callback_id = ++_callback_counter;
    if (auto pending = _pending.find(address); pending != _pending.end()) {
        pending->second.callbacks.emplace(callback_id, std::move(callback));
        return ImageRequest{address, pending->second.generation, callback_id};
    }
    uint64_t generation = 0;
    if (auto active = _active.find(address); active != _active.end()) {
        // The running transfer serves this caller too.
        generation = active->second;
    } else {
        generation = ++_generation_counter;
        _enqueue(address, generation);
    }
    Pending entry{generation, {}};
    entry.callbacks.emplace(callback_id, std::move(callback));
    _pending.emplace(address, std::move(entry));
    _shared->set_wanted(address, generation);
    _trim_queue();
    _dispatch();
    return ImageRequest{address, generation, callback_id};
}

void MediaImageLoader::cancel(const std::optional<ImageRequest> &request)
{
    if (!request)
        return;
    // The caller's request may go with the callback dropped here.
    const ImageRequest ended = *request;
    auto pending = _pending.find(ended.address);
    if (pending == _pending.end() || pending->second.generation != ended.generation)
        return;
    auto &callbacks = pending->second.callbacks;
    auto callback = callbacks.find(ended.callback_id);
    if (callback == callbacks.end())
        return;
    ImageCallback dropped = std::move(callback->second);
    callbacks.erase(callback);
    if (!callbacks.empty())
        return;
    _forget_pending(ended.address);
    auto queued = _queued.find(ended.address);
    if (queued != _queued.end() && queued->second->second == ended.generation) {
        _queue_order.erase(queued->second);
        _queued.erase(queued);
    }
}

bool MediaImageLoader::waiting(const ImageRequest &request) const
{
    auto pending = _pending.find(request.address);
    return pending != _pending.end() && pending->second.generation == request.generation &&
           pending->second.callbacks.contains(request.callback_id);
}

void MediaImageLoader::shutdown()
{
    if (_shut_down)
        return;
    _shut_down = true;
    // Completions of transfers still running are dropped unseen.
    _lifetime.next_generation();
    auto dropped = std::move(_pending);
    _pending.clear();
    _queue_order.clear();
    _queued.clear();
    _active.clear();
    {
        std::lock_guard guard(_shared->lock);
        _shared->wanted.clear();
    }
    // Tasks that have not started see the flag and end at once; running
    // ones finish, and the pool goes with its last thread.
    _shared->stopped = true;
    if (_pool)
        g_thread_pool_free(std::exchange(_pool, nullptr), false, false);
}

void MediaImageLoader::_run_task(gpointer data, gpointer)
{
    std::unique_ptr<Task> task(static_cast<Task *>(data));
    guarded(G_LOG_DOMAIN, "cover worker", [&] {
        if (task->shared->stopped)
            return;
        if (task->address.empty()) {
            task->shared->cache.prune(MAX_DISK_BYTES, TARGET_DISK_BYTES);
            return;
        }
        // A completion is posted whatever the transfer does: without one the
        // address would stay active and later callers would wait for ever.
        auto completion = std::make_shared<Completion>(
            Completion{task->address, task->generation, {}, COVER_FAILED});
        guarded(G_LOG_DOMAIN, "cover transfer",
                [&] { *completion = _transfer(*task->shared, task->address, task->generation); });
        MediaImageLoader *loader = task->loader;
        post_to_main(
            task->token, [loader, completion] { loader->_complete(std::move(*completion)); }, true);
    });
}

MediaImageLoader::Completion
MediaImageLoader::_transfer(const Shared &shared, const std::string &address, uint64_t generation)
{
    Completion completion{address, generation, {}, COVER_FAILED};
    std::optional<std::string> bytes = shared.cache.read(address, MAX_DOWNLOAD_BYTES);
    if (!bytes) {
        // A transfer no card waits for any more ends at once: a slow host
        // must not hold one of the few workers for cards long gone.
        HttpOptions http = shared.http;
        http.cancelled = [&shared, &address, generation] {
            return shared.stopped || !shared.is_wanted(address, generation);
        };
        try {
            HttpResponse response;
            std::string body = http_get_body(address, http, &response);
            if (!response.truncated && !body.empty() && body.size() <= MAX_DOWNLOAD_BYTES) {
                // The cover is shown whether or not it could be kept.
                shared.cache.write(address, body);
                bytes = std::move(body);
            }
        } catch (const HttpError &error) {
            // Any failure of the network or the server: no cover.  One
            // given up for want of cards is fetched again if they return.
            if (error.kind == HttpError::kCancelled)
                completion.outcome = COVER_SKIPPED;
        } catch (const std::exception &) {
        }
    }
    if (!bytes)
        return completion;
    if (!shared.is_wanted(address, generation)) {
        completion.outcome = COVER_SKIPPED;
        return completion;
    }
    completion.texture = decode_image(std::move(*bytes));
    if (!completion.texture) {
        // Damaged or refused: the next request fetches it again.
        shared.cache.remove(address);
        return completion;
    }
    completion.outcome = COVER_DECODED;
    return completion;
}

void MediaImageLoader::_complete(Completion completion)
{
    const std::string &address = completion.address;
    if (completion.texture)
        _count_decoded(completion.texture.get());
    if (auto active = _active.find(address);
        active != _active.end() && active->second == completion.generation)
        _active.erase(active);

    auto pending = _pending.find(address);
    bool same_round =
        pending != _pending.end() && pending->second.generation == completion.generation;
    if (completion.outcome == COVER_SKIPPED && same_round && !pending->second.callbacks.empty()) {
        // Wanted again while the bytes were on their way: the disk cache
        // serves the second trip.
        _enqueue(address, completion.generation);
        _trim_queue();
        _dispatch();
        return;
    }
    std::map<uint64_t, ImageCallback> callbacks;
    if (same_round) {
        callbacks = std::move(pending->second.callbacks);
        _forget_pending(address);
    }
    if (callbacks.empty()) {
        _dispatch();
        return;
    }
    if (completion.texture)
        _remember(address, completion.texture.get());
    _call(std::move(callbacks), completion.texture.get());
    _dispatch();
}

void MediaImageLoader::_count_decoded(GdkTexture *texture)
{
    _decoded_since_release += texture_bytes(texture);
    if (_decoded_since_release < RELEASE_AFTER_DECODED_BYTES)
        return;
    _decoded_since_release = 0;
    ++_memory_releases;
    return_free_memory_in_background();
}

void MediaImageLoader::_remember(const std::string &address, GdkTexture *texture)
{
    if (auto old = _textures.find(address); old != _textures.end()) {
        _memory_bytes -= old->second.bytes;
        _use_order.erase(old->second.use);
        _textures.erase(old);
    }
    uint64_t bytes = texture_bytes(texture);
    _use_order.push_back(address);
    _textures.emplace(address, Kept{retain(texture), bytes, std::prev(_use_order.end())});
    _memory_bytes += bytes;
    while (!_use_order.empty() &&
           (_textures.size() > MAX_MEMORY_ITEMS || _memory_bytes > MAX_MEMORY_BYTES)) {
        auto oldest = _textures.find(_use_order.front());
        _memory_bytes -= oldest->second.bytes;
        _textures.erase(oldest);
        _use_order.pop_front();
    }
}

void MediaImageLoader::_enqueue(const std::string &address, uint64_t generation)
{
    if (auto queued = _queued.find(address); queued != _queued.end()) {
        _queue_order.erase(queued->second);
        _queued.erase(queued);
    }
    _queue_order.emplace_back(address, generation);
    _queued[address] = std::prev(_queue_order.end());
}

void MediaImageLoader::_trim_queue()
{
    while (_queue_order.size() > MAX_QUEUED_REQUESTS) {
        auto [address, generation] = std::move(_queue_order.front());
        _queue_order.pop_front();
        _queued.erase(address);
        // Its callers keep their placeholder until they ask again.
        auto pending = _pending.find(address);
        if (pending != _pending.end() && pending->second.generation == generation)
            _forget_pending(address);
    }
}

void MediaImageLoader::_dispatch()
{
    while (_pool && _active.size() < MAX_ACTIVE_REQUESTS && !_queue_order.empty()) {
        auto [address, generation] = std::move(_queue_order.front());
        _queue_order.pop_front();
        _queued.erase(address);
        auto pending = _pending.find(address);
        if (pending == _pending.end() || pending->second.generation != generation ||
            pending->second.callbacks.empty())
            continue;
        _active[address] = generation;
        GError *error = nullptr;
        // A task whose thread could not start stays in the pool's queue and
        // runs when a worker is free.
        if (!g_thread_pool_push(
                _pool, new Task{_shared, _lifetime.token(), this, address, generation}, &error)) {
            g_warning("cover worker did not start: %s", error ? error->message : "unknown");
            g_clear_error(&error);
        }
    }
}

void MediaImageLoader::_forget_pending(std::string address)
{
    auto pending = _pending.find(address);
    if (pending == _pending.end())
        return;
    // Callbacks die after the maps are consistent again: what they hold may
    // call back into the loader as it goes.
    Pending dropped = std::move(pending->second);
    _pending.erase(pending);
    _shared->forget_wanted(address);
}

void MediaImageLoader::_call(std::map<uint64_t, ImageCallback> callbacks, GdkTexture *texture)
{
    // One failing card must not keep the others from their cover.
    for (auto &[id, callback] : callbacks)
        guarded(G_LOG_DOMAIN, "cover callback", [&] { callback(texture); });
}

} // namespace orvalis
