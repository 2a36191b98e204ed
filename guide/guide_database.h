#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "guide/current_title.h"
#include "guide/guide_channel.h"
#include "guide/guide_day.h"
#include "guide/guide_info.h"
#include "guide/now_and_next.h"

namespace orvalis {

// The stored guide, open for reading: the lookups the interface makes.
// Opened on the main thread and used there (each lookup is a few index
// reads).  A connection keeps reading the guide it opened; open a new one
// after a refresh.  No file, a damaged one or one of another version reads as
// no guide and never fails: the next refresh writes a new one.  Every result
// is the caller's.
class GuideDatabase
{
  public:
    explicit GuideDatabase(const std::filesystem::path &path = guide_database_path());
    ~GuideDatabase();
    GuideDatabase(const GuideDatabase &) = delete;
    GuideDatabase &operator=(const GuideDatabase &) = delete;

    // A guide is there to read.
    bool available() const { return _connection != nullptr; }
    // A file was there but could not be read, now or during a lookup.
    bool damaged() const { return _damaged; }
    const GuideInfo &info() const { return _info; }

    // Every channel with its display names, in the guide's order.
    std::vector<GuideChannel> channels();

    // For each channel key: the programme on at `now` and up to `following`
    // after it.  Unknown keys give an empty entry.  Answers are kept until
    // the programme they name ends, so asking again for the cards on screen
    // costs a look-up in memory.
    std::vector<NowAndNext> now_and_next(std::span<const int64_t> channels, int64_t now,
                                         size_t following = 3);

    // The channel's programmes from the one on at `now` to the end of the
    // guide, grouped by day in the local time zone.
    std::vector<GuideDay> schedule(int64_t channel, int64_t now);

    // The title of what each channel shows at `now`, where one is on.
    std::vector<CurrentTitle> current_titles(int64_t now);

  private:
    struct Connection;
    // What a channel shows, as last read, and the times it holds for.
    struct Remembered {
        NowAndNext entry;
        size_t following = 0; // how many following ones were asked for
        int64_t valid_from = 0;
        int64_t valid_until = 0;
    };
    void fail(const std::exception &error);
    Remembered read_now_and_next(int64_t channel, int64_t now, size_t following);

    std::unique_ptr<Connection> _connection;
    std::unordered_map<int64_t, Remembered> _remembered;
    bool _damaged = false;
    GuideInfo _info;
};

} // namespace orvalis
