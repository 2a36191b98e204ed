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
// Opened on a worker, which reads ahead what the first lookups need, then
// handed to the main thread and used there alone (each lookup is a few index
// reads at most).  A connection keeps reading the guide it opened; open a new
// one after a refresh.  No file, a damaged one or one of another version
// reads as no guide and never fails: the next refresh writes a new one.
// Every result is the caller's.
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
    // after it.  Unknown keys give an empty entry.  Each channel's programmes
    // are kept from the one on to a few beyond those asked for, so that
    // asking again, or after a programme ends, costs a look-up in memory.
    std::vector<NowAndNext> now_and_next(std::span<const int64_t> channels, int64_t now,
                                         size_t following = 3);
    // Reads and keeps, for each channel, its programmes from the one on at
    // `now` to READ_AHEAD after it: the lookups of the next hours then read
    // nothing.  For the worker that opens the guide, before the main thread
    // gets it.
    void read_ahead(std::span<const int64_t> channels, int64_t now);
    // Programmes kept per channel by read_ahead (half a day of the usual
    // half-hour ones), and beyond those asked for when a lookup has to read.
    static constexpr size_t READ_AHEAD = 24;
    static constexpr size_t ASKED_AHEAD = 2;
    // How often the holder of an open guide has a new connection read ahead
    // on a worker (well within READ_AHEAD of the usual programmes), so that
    // the main thread seldom reads at a programme's end.
    static constexpr int64_t READ_AHEAD_EVERY_SECONDS = 3600;

    // The channel's programmes from the one on at `now` to the end of the
    // guide, grouped by day in the local time zone.
    std::vector<GuideDay> schedule(int64_t channel, int64_t now);

    // The title of what each channel shows at `now`, where one is on.
    std::vector<CurrentTitle> current_titles(int64_t now);

  private:
    struct Connection;
    // A channel's consecutive programmes as last read: every one that had
    // not ended at `from`, in the order of start and of the guide, as many
    // as were asked.
    struct Timeline {
        std::vector<GuideSlot> rows;
        int64_t from = INT64_MAX; // nothing read yet
        bool to_end = false;      // no programme comes after them
    };
    void fail(const std::exception &error);
    // The answer at `now` from what `timeline` holds; false when it holds
    // too little to tell.
    static bool answer(const Timeline &timeline, int64_t now, size_t following, NowAndNext &out);
    // The channel's programmes not ended at `now`, `count` of them.
    Timeline read_timeline(int64_t channel, int64_t now, size_t count);
    NowAndNext lookup(int64_t channel, int64_t now, size_t following);

    std::unique_ptr<Connection> _connection;
    std::unordered_map<int64_t, Timeline> _timelines;
    bool _damaged = false;
    GuideInfo _info;
};

} // namespace orvalis
