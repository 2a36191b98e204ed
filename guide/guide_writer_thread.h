#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "guide/guide_channel.h"
#include "guide/guide_programme.h"

namespace orvalis {

class GuideWriter;

// Hands channels and programmes to a GuideWriter on a thread of its own, a
// batch at a time, so that reading the next part of a document and storing
// the last one share the processor's cores.  A few batches wait at most:
// the reader waits for the store, never the other way round.  The thread
// inherits its maker's priority.  Made and fed on one thread; the writer is
// used by the caller again only after `drain`.
class GuideWriterThread
{
  public:
    static constexpr size_t BATCH = 256;
    static constexpr size_t MAX_WAITING = 4;

    explicit GuideWriterThread(GuideWriter &writer);
    // Drops what still waits and ends the thread.
    ~GuideWriterThread();
    GuideWriterThread(const GuideWriterThread &) = delete;
    GuideWriterThread &operator=(const GuideWriterThread &) = delete;

    // Each throws what the writer threw for an earlier item; after that the
    // items handed over are dropped.
    void add_channel(GuideChannel &&channel);
    void add_programme(GuideProgramme &&programme);
    // Returns once every item handed over is stored, or throws as above.
    void drain();

  private:
    using Item = std::variant<GuideChannel, GuideProgramme>;
    void hand_over();
    void rethrow();
    void run();

    GuideWriter &_writer;
    std::vector<Item> _filling;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::vector<Item>> _waiting;
    bool _storing = false; // the thread holds a batch
    bool _stopping = false;
    std::exception_ptr _error;
    std::thread _thread; // last: starts once the rest is made
};

} // namespace orvalis
