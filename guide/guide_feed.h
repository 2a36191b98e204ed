#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "guide/gzip_inflater.h"
#include "guide/xmltv_reader.h"

namespace orvalis {

// Largest guide read, uncompressed, and how far compressed data may expand.
inline constexpr uint64_t MAX_GUIDE_BYTES = 2ull * 1024 * 1024 * 1024;
inline constexpr uint64_t MAX_EXPANSION = 100;
// Below this much output the expansion is not judged: a small guide of
// repeated blanks is no threat.
inline constexpr uint64_t EXPANSION_FLOOR_BYTES = 1024 * 1024;

// The bytes of one guide on their way to the reader, plain or compressed,
// within the size limits.  Compression is told by the first bytes (gzip and
// zlib headers), whatever the name or Content-Encoding say: servers that
// inflate ".gz" files on the fly are common.  A "deflate" Content-Encoding
// also allows raw deflate data, which has no header to tell it by.
class GuideFeed
{
  public:
    enum class Hint { kNone, kGzip, kDeflate };

    // `max_bytes` is for tests: the limit of the uncompressed guide.
    explicit GuideFeed(XmltvReader &reader, Hint hint = Hint::kNone,
                       uint64_t max_bytes = MAX_GUIDE_BYTES);
    ~GuideFeed();

    // Throws GuideError past a limit or on damaged compressed data; what the
    // reader throws passes through.
    void feed(std::string_view bytes);
    void finish();

    bool compressed() const { return _inflater != nullptr; }
    uint64_t received() const { return _received; } // bytes as they came
    uint64_t xml_bytes() const { return _xml_bytes; }

  private:
    void start(std::string_view head);
    void pass(std::string_view bytes);
    void to_reader(std::string_view xml);

    XmltvReader &_reader;
    Hint _hint;
    uint64_t _max_bytes;
    bool _started = false;
    std::string _head; // the first byte, while one alone cannot tell
    std::unique_ptr<GzipInflater> _inflater;
    uint64_t _received = 0;
    uint64_t _xml_bytes = 0;
};

// The hint of a Content-Encoding header value, or of an address or file name
// ending in ".gz" (compared without case; a query or fragment is not part of
// the name).
GuideFeed::Hint content_encoding_hint(std::string_view content_encoding);
GuideFeed::Hint name_hint(std::string_view address);

} // namespace orvalis
