#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/main_loop.h"
#include "guide/guide_refresh.h"
#include "guide/guide_source.h"

namespace orvalis {

// Refreshes the stored guide on a worker thread of its own and hands the
// result to the main loop.  Made, used and destroyed on the main thread; at
// most one refresh at a time.  Destroy it before the credential store its
// options point at.
class GuideUpdater
{
  public:
    using Done = std::function<void(GuideRefresh)>;

    explicit GuideUpdater(GuideRefreshOptions options = {});
    // Cancels a refresh under way and waits for its thread.
    ~GuideUpdater();
    GuideUpdater(const GuideUpdater &) = delete;
    GuideUpdater &operator=(const GuideUpdater &) = delete;

    // Starts a refresh from `sources`, unless one runs (then false).  `done`
    // runs on the main loop with its result, unless the updater is gone by
    // then; a cancelled refresh reports too, with `cancelled` set.
    bool start(std::vector<GuideSource> sources, Done done);
    // Asks the refresh under way to stop; it reports as cancelled.
    void cancel();
    bool running() const { return _running; }

  private:
    void join();

    GuideRefreshOptions _options;
    std::thread _worker;
    std::shared_ptr<std::atomic<bool>> _stop;
    bool _running = false;
    Lifetime _lifetime; // last: pending deliveries die before the rest
};

} // namespace orvalis
