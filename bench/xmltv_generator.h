#pragma once

#include <cstdint>
#include <string>

namespace orvalis::bench {

// A large XMLTV guide shaped like a rich provider guide: `channels` channels
// over `days` days from `first_start` (UTC seconds), programmes of 15 to 45
// minutes with Spanish titles, long descriptions, credits, categories,
// episode numbers and icons; about 1 GB for 900 channels over 14 days.
// Written piece by piece, so a guide of any size costs one piece of memory.
class XmltvGenerator
{
  public:
    XmltvGenerator(int channels, int days, int64_t first_start, uint64_t seed = 1);

    // The next piece of the document (about 256 KiB), empty at its end.
    std::string next();

    // The whole document at once (small guides only).
    static std::string whole(int channels, int days, int64_t first_start, uint64_t seed = 1);

    // The whole document compressed as gzip, written piece by piece;
    // `xml_bytes` gets its uncompressed size.
    static std::string gzipped(int channels, int days, int64_t first_start, uint64_t &xml_bytes,
                               uint64_t seed = 1);

    // How many programmes the pieces written so far hold.
    uint64_t programmes() const { return _programmes; }

  private:
    uint64_t random();
    size_t pick(size_t count) { return static_cast<size_t>(random() % count); }
    void write_channel(std::string &out, int channel);
    void write_programme(std::string &out, int channel, int64_t start, int64_t stop);
    void write_words(std::string &out, int words);

    int _channels;
    int64_t _first_start;
    int64_t _end;
    uint64_t _state;
    int _next_channel = 0;  // the channel block being written
    int64_t _channel_clock; // start of its next programme
    bool _header_done = false;
    bool _finished = false;
    uint64_t _programmes = 0;
};

} // namespace orvalis::bench
