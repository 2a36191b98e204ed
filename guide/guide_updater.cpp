#include "guide/guide_updater.h"

#include <system_error>

#include <glib.h>

#include "base/boundary.h"
#include "base/language.h"
#include "base/thread_priority.h"

namespace orvalis {

GuideUpdater::GuideUpdater(GuideRefreshOptions options) : _options(std::move(options)) {}

GuideUpdater::~GuideUpdater()
{
    cancel();
    join();
}

void GuideUpdater::join()
{
    if (_worker.joinable())
        _worker.join();
}

void GuideUpdater::cancel()
{
    if (_stop)
        _stop->store(true);
}

bool GuideUpdater::start(std::vector<GuideSource> sources, Done done)
{
    if (_running)
        return false;
    // The previous worker has posted its result and is ending, or has ended.
    join();
    _running = true;
    _stop = std::make_shared<std::atomic<bool>>(false);
    auto stop = _stop;
    Lifetime::Token token = _lifetime.token();
    // The result reaches the main loop, where `this` is only touched once
    // the token says the updater lives.
    auto deliver = [this, token, done = std::move(done)](GuideRefresh result) {
        post_to_main(token, [this, done, result = std::move(result)] {
            _running = false;
            if (done)
                done(result);
        });
    };
    auto work = [stop, options = _options, sources = std::move(sources), deliver]() {
        guarded(G_LOG_DOMAIN, "programme guide refresh", [&] {
            // A refresh is background work: on a machine of few cores the
            // window's threads, and the display server drawing its frames,
            // get the processor first.
            idle_thread_priority();
            auto refreshed = guarded(G_LOG_DOMAIN, "programme guide refresh", [&] {
                return refresh_guide(sources, options, [&stop] { return stop->load(); });
            });
            GuideRefresh result;
            if (refreshed)
                result = std::move(*refreshed);
            else
                result.error = _("No se pudo actualizar la guía de programación.");
            deliver(std::move(result));
        });
    };
    try {
        _worker = std::thread(std::move(work));
    } catch (const std::system_error &error) {
        // Told like any failed refresh, from the main loop as always.
        g_warning("programme guide refresh thread did not start: %s", error.what());
        GuideRefresh result;
        result.error = format(_("No se pudo actualizar la guía de programación: {detail}"),
                              "detail", _("el sistema no pudo iniciar otro hilo de trabajo"));
        deliver(std::move(result));
    }
    return true;
}

} // namespace orvalis
