#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace orvalis {

// Streaming zlib inflation of gzip (one member or several), zlib-wrapped or
// raw deflate data, piece by piece, with a fixed output buffer.
class GzipInflater
{
  public:
    enum class Wrapper { kGzipOrZlib, kRawDeflate };
    using Sink = std::function<void(std::string_view)>;

    explicit GzipInflater(Wrapper wrapper = Wrapper::kGzipOrZlib);
    ~GzipInflater();
    GzipInflater(const GzipInflater &) = delete;
    GzipInflater &operator=(const GzipInflater &) = delete;

    // Inflates `compressed` and hands each inflated piece to `out` (what `out`
    // throws passes through).  Throws GuideError when the data is damaged.
    void feed(std::string_view compressed, const Sink &out);
    // Throws GuideError when the data stopped before the end of its stream.
    void finish();

    uint64_t consumed() const { return _consumed; }
    uint64_t produced() const { return _produced; }

  private:
    struct Stream;
    std::unique_ptr<Stream> _stream;
    uint64_t _consumed = 0;
    uint64_t _produced = 0;
    bool _ended = false; // the last stream ended; only padding may follow
};

// Whether `head` begins like gzip data (1F 8B) or zlib data (a deflate
// header whose check bits hold).  XML never begins with either.
bool looks_compressed(std::string_view head);

} // namespace orvalis
