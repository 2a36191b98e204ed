/*
 * Hands a closure to GLib's main loop as a one-shot idle source, along with the token that
 * decides, when the source fires, whether the closure still runs.
 */
#include "base/main_loop.h"

#include <exception>

#include <glib.h>

namespace orvalis {

namespace {

struct Delivery {
    Lifetime::Token token;
    std::function<void()> work;
    bool check_generation;
};

} // namespace

void post_to_main(const Lifetime::Token &token, std::function<void()> work, bool check_generation,
                  int priority)
{
    auto *delivery = new Delivery{token, std::move(work), check_generation};
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            auto *d = static_cast<Delivery *>(data);
            const auto &state = d->token._state;
            // Tested here rather than when posting: the owner dies on the main thread, so it
            // cannot go between this test and the call below. An empty token also drops the work.
            if (!state || !state->alive)
                return G_SOURCE_REMOVE;
            if (d->check_generation && state->generation != d->token._generation)
                return G_SOURCE_REMOVE;
            try {
                d->work();
            } catch (const std::exception &e) {
                g_warning("main loop delivery failed: %s", e.what());
            } catch (...) {
                g_warning("main loop delivery failed");
            }
            return G_SOURCE_REMOVE;
        },
        delivery, [](gpointer data) { delete static_cast<Delivery *>(data); });
}

} // namespace orvalis
