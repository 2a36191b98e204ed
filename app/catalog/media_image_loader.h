#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <gtk/gtk.h>

#include "base/gobject_ptr.h"
#include "base/main_loop.h"

namespace orvalis {

// How one transfer ended.  Skipped: the bytes arrived but nobody wanted them
// any more, so they were not decoded.
enum class CoverOutcome { decoded, failed, skipped };
inline constexpr CoverOutcome COVER_DECODED = CoverOutcome::decoded;
inline constexpr CoverOutcome COVER_FAILED = CoverOutcome::failed;
inline constexpr CoverOutcome COVER_SKIPPED = CoverOutcome::skipped;

// What load() hands back; the caller keeps it only to cancel.
struct ImageRequest {
    std::string address;
    uint64_t generation = 0;
    uint64_t callback_id = 0;
};

// Runs on the main loop with the texture, lent for the call (retain it to
// keep it), or nullptr when there is none to show.
using ImageCallback = std::function<void(GdkTexture *texture)>;

// The Accept header that names only what `decodable` (media types) holds of
// the compact formats, then PNG, JPEG and any image at a lower weight.
std::string image_accept_header(const std::set<std::string> &decodable);
// The media types of every enabled GdkPixbuf loader, with PNG and JPEG,
// which GTK decodes itself.  The caller owns the set.
std::set<std::string> decodable_image_types();

// Fetches channel logos and posters for what is on screen; a transfer whose
// cards are all gone is aborted.  Memory and disk stay bounded: a few
// decoded textures in memory, the downloaded bytes in a disk cache pruned at
// start, six transfers at once and the 24 newest waiting requests.  One
// transfer serves every caller of an address.  Transfers and decoding run on
// a pool of workers; callbacks run on the main loop.
//
// Main thread only, apart from the workers it starts itself.  Made once by
// the window, shut down by its teardown.
class MediaImageLoader
{
  public:
    // Largest image accepted, from the network or from the disk cache.
    static constexpr uint64_t MAX_DOWNLOAD_BYTES = 8388608;
    static constexpr size_t MAX_MEMORY_ITEMS = 16;
    // Textures count width × height × 4 bytes; one that alone would exceed
    // this budget is refused before it is decoded.
    static constexpr uint64_t MAX_MEMORY_BYTES = 67108864;
    // Transfers at once, and workers in the pool.
    static constexpr size_t MAX_ACTIVE_REQUESTS = 6;
    static constexpr size_t MAX_QUEUED_REQUESTS = 24;
    static constexpr uint64_t MAX_DISK_BYTES = 335544320;
    static constexpr uint64_t TARGET_DISK_BYTES = 251658240;
    static constexpr std::string_view USER_AGENT = "Orvalis/0.2 (+Linux)";
    static constexpr long TIMEOUT_MS = 10000;
    static constexpr std::string_view CACHE_DIRNAME = "media-images";
    // Decoded textures are freed as cards come and go, and the decoding
    // workers' arenas keep their pages until asked: after this many decoded
    // bytes, free memory is given back.
    static constexpr uint64_t RELEASE_AFTER_DECODED_BYTES = 33554432;

    // The disk cache in the program's cache folder.
    MediaImageLoader();
    // The disk cache in `cache_folder`, created with its parents; the pool
    // starts and prunes the cache first.
    explicit MediaImageLoader(std::filesystem::path cache_folder);
    ~MediaImageLoader();
    MediaImageLoader(const MediaImageLoader &) = delete;
    MediaImageLoader &operator=(const MediaImageLoader &) = delete;

    // Asks for the image at `address`.  The callback runs once on the main
    // loop (at once, inside this call, for a texture in memory or an address
    // that is not http or https), unless the request is cancelled or pushed
    // out of the queue by newer ones.  Nothing is returned when the answer
    // came at once.
    std::optional<ImageRequest> load(std::string_view address, ImageCallback callback);
    // Forgets that caller's callback; a running transfer that no caller
    // waits for any more is aborted.
    void cancel(const std::optional<ImageRequest> &request);
    // Whether the request's callback may still be called (false once it was
    // called, cancelled or pushed out of the queue).
    bool waiting(const ImageRequest &request) const;
    // Drops all waiting work and stops the pool without waiting: transfers
    // already running are aborted, and their results reach nobody.
    // Idempotent.
    void shutdown();

    const std::string &accept_header() const { return _accept_header; }
    const std::filesystem::path &cache_folder() const;
    size_t active_count() const { return _active.size(); }
    size_t queued_count() const { return _queued.size(); }
    size_t memory_items() const { return _textures.size(); }
    uint64_t memory_bytes() const { return _memory_bytes; }
    // How many times decoding gave free memory back.
    size_t memory_releases() const { return _memory_releases; }

  private:
    struct Shared;
    struct Task;
    struct Pending {
        uint64_t generation = 0;
        std::map<uint64_t, ImageCallback> callbacks;
    };
    struct Kept {
        GObjectPtr<GdkTexture> texture;
        uint64_t bytes = 0;
        std::list<std::string>::iterator use;
    };
    struct Completion {
        std::string address;
        uint64_t generation = 0;
        GObjectPtr<GdkTexture> texture;
        CoverOutcome outcome = COVER_FAILED;
    };

    static void _run_task(gpointer task, gpointer);
    static Completion _transfer(const Shared &shared, const std::string &address,
                                uint64_t generation);
    void _complete(Completion completion);
    void _remember(const std::string &address, GdkTexture *texture);
    void _count_decoded(GdkTexture *texture);
    void _enqueue(const std::string &address, uint64_t generation);
    void _trim_queue();
    void _dispatch();
    void _forget_pending(std::string address);
    void _call(std::map<uint64_t, ImageCallback> callbacks, GdkTexture *texture);

    std::shared_ptr<Shared> _shared;
    GThreadPool *_pool = nullptr;
    std::string _accept_header;

    // Least recently used first.
    std::list<std::string> _use_order;
    std::unordered_map<std::string, Kept> _textures;
    uint64_t _memory_bytes = 0;
    uint64_t _decoded_since_release = 0;
    size_t _memory_releases = 0;

    std::unordered_map<std::string, Pending> _pending;
    // Oldest first.
    std::list<std::pair<std::string, uint64_t>> _queue_order;
    std::unordered_map<std::string, std::list<std::pair<std::string, uint64_t>>::iterator> _queued;
    std::unordered_map<std::string, uint64_t> _active;
    uint64_t _generation_counter = 0;
    uint64_t _callback_counter = 0;
    bool _shut_down = false;
    Lifetime _lifetime;
};

} // namespace orvalis
