#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "guide/guide_channel.h"
#include "guide/guide_info.h"
#include "guide/guide_programme.h"

namespace orvalis {

// Writes a new guide into a file of its own beside the stored one, in one
// transaction, and moves it over the stored one only when `commit` is
// called: a guide read halfway never replaces a good one, whatever happens
// to the program meanwhile.  Several documents may go into one guide; their
// channels merge by id.  Lives on one thread.  Every call throws SqliteError
// or std::filesystem::filesystem_error.
class GuideWriter
{
  public:
    // Channels beyond this many are not stored (no real guide comes near).
    static constexpr size_t MAX_CHANNELS = 100000;

    // `now` (UTC seconds) decides which programmes have long ended.
    GuideWriter(std::filesystem::path target, int64_t now);
    // Without a commit, the new file is removed and the stored guide stays.
    ~GuideWriter();
    GuideWriter(const GuideWriter &) = delete;
    GuideWriter &operator=(const GuideWriter &) = delete;

    void add_channel(GuideChannel &&channel);
    // A programme of a channel no channel element names is kept under its
    // channel id.
    void add_programme(GuideProgramme &&programme);

    // What is written so far: a document that fails halfway is taken out
    // again with `rollback`, leaving what the documents before it gave.
    struct Mark {
        int64_t seq = 0;
        int64_t next_key = 1;
        int64_t programmes = 0;
        int64_t refused = 0;
        std::vector<int64_t> names; // display names of each channel, by key - 1
    };
    Mark mark() const;
    void rollback(const Mark &mark);

    // Applies the timeline rules, stores `info`'s sources and counts, makes
    // the file durable and moves it over the target.  Returns the info stored.
    GuideInfo commit(std::string sources, int64_t skipped);

    int64_t programmes_added() const { return _programmes; }
    // Programmes not stored because their channel was past MAX_CHANNELS.
    int64_t refused() const { return _refused; }

  private:
    struct Store;
    struct Slot {
        int64_t key = 0;
        int64_t names = 0;
    };
    Slot *slot(const std::string &id);
    int64_t settle();

    std::filesystem::path _target;
    std::filesystem::path _temporary;
    int64_t _now;
    std::unique_ptr<Store> _store;
    std::unordered_map<std::string, Slot> _slots;
    int64_t _next_key = 1;
    int64_t _seq = 0;
    int64_t _programmes = 0;
    int64_t _refused = 0;
    bool _committed = false;
};

} // namespace orvalis
