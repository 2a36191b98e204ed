/*
 * Inflates input of any split through one reused buffer, handing on each filled part before the
 * next call overwrites it. `_ended` carries the state between calls to `feed`: it is set at the
 * end of a stream, cleared when another member begins, and tested by `finish`.
 */
#include "guide/gzip_inflater.h"

#include <algorithm>
#include <new>
#include <string>

#include <zlib.h>

#include "base/language.h"
#include "guide/guide_error.h"

namespace orvalis {

namespace {

constexpr size_t OUTPUT_BYTES = 256 * 1024;

[[noreturn]] void damaged()
{
    throw GuideError(_("La guía de programación comprimida está dañada."));
}

} // namespace

struct GzipInflater::Stream {
    z_stream z{};
    std::string output = std::string(OUTPUT_BYTES, '\0');
    ~Stream() { inflateEnd(&z); }
};

GzipInflater::GzipInflater(Wrapper wrapper) : _stream(std::make_unique<Stream>())
{
    // 15 + 32: a gzip or zlib header, told apart by zlib itself; -15: none.
    int bits = wrapper == Wrapper::kRawDeflate ? -15 : 15 + 32;
    if (inflateInit2(&_stream->z, bits) != Z_OK)
        throw std::bad_alloc();
}

GzipInflater::~GzipInflater() = default;

void GzipInflater::feed(std::string_view compressed, const Sink &out)
{
    z_stream &z = _stream->z;
    while (!compressed.empty()) {
        if (_ended) {
            // Another gzip member may follow (as `cat a.gz b.gz` makes); zero
            // bytes of padding after the last one are ignored.
            if (static_cast<unsigned char>(compressed[0]) != 0x1F) {
                if (compressed.find_first_not_of('\0') != std::string_view::npos)
                    damaged();
                return;
            }
            // Resets the state but keeps the header format chosen in the constructor.
            if (inflateReset(&z) != Z_OK)
                damaged();
            _ended = false;
        }
        // zlib counts input in a uInt, so one round takes at most 1 GiB and the outer loop brings
        // the rest.
        size_t piece = std::min<size_t>(compressed.size(), 1u << 30);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
        z.avail_in = static_cast<uInt>(piece);
        int result;
        // Until this input is used up and no output is left waiting.
        do {
            z.next_out = reinterpret_cast<Bytef *>(_stream->output.data());
            z.avail_out = static_cast<uInt>(OUTPUT_BYTES);
            result = inflate(&z, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                damaged();
            size_t made = OUTPUT_BYTES - z.avail_out;
            // `piece` is what was left before this call: 1000 with 400 still unread means 600
            // used, and it then drops to 400 for the next turn.
            size_t used = piece - z.avail_in;
            _consumed += used;
            compressed.remove_prefix(used);
            piece -= used;
            if (made > 0) {
                _produced += made;
                out(std::string_view(_stream->output.data(), made));
            }
            // Z_BUF_ERROR is harmless once the input is used up; with input left and no progress,
            // the loop would never end.
            if (result == Z_BUF_ERROR && made == 0 && used == 0 && z.avail_in > 0)
                damaged();
        } while (result != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
        if (result == Z_STREAM_END)
            _ended = true;
    }
}

void GzipInflater::finish()
{
    // Also throws when no data was fed at all.
    if (!_ended)
        damaged();
}

bool looks_compressed(std::string_view head)
{
    if (head.size() < 2)
        return false;
    auto first = static_cast<unsigned char>(head[0]), second = static_cast<unsigned char>(head[1]);
    if (first == 0x1F && second == 0x8B)
        return true;
    // For 78 9C, the low half of 78 is 8 (deflate), the high half 7 (the largest window), and 120
    // * 256 + 156 = 30876 = 31 * 996.
    return (first & 0x0F) == 8 && (first >> 4) <= 7 && (first * 256 + second) % 31 == 0;
}

} // namespace orvalis
