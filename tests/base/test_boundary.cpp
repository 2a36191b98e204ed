// Exceptions stop at C boundaries: logged as a critical in the caller's
// domain, never passed on.
#include <stdexcept>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/boundary.h"

namespace orvalis {
namespace {

// Runs guarded with callables that return and callables that throw, then checks both its result
// and what reaches the log. The capture function takes the place of GLib's log writer and turns
// each structured record into a Logged entry in the list held by logged(), which the test reads in
// call order.
struct Logged {
    std::string domain;
    GLogLevelFlags level;
    std::string message;
};

std::vector<Logged> &logged()
{
    static std::vector<Logged> entries;
    return entries;
}

GLogWriterOutput capture(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
    Logged entry{{}, level, {}};
    for (gsize i = 0; i < n_fields; ++i) {
        std::string key = fields[i].key;
        // A negative length marks a null-terminated string. Otherwise the value is exactly that
        // many bytes and may lack a terminator.
        auto text = [&] {
            return fields[i].length < 0 ? std::string(static_cast<const char *>(fields[i].value))
                                        : std::string(static_cast<const char *>(fields[i].value),
                                                      size_t(fields[i].length));
        };
        if (key == "GLIB_DOMAIN")
            entry.domain = text();
        else if (key == "MESSAGE")
            entry.message = text();
    }
    logged().push_back(entry);
    return G_LOG_WRITER_HANDLED;
}

TEST(Boundary, WhatIsThrownIsLoggedAndSwallowed)
{
    // GLib allows the writer to be set once per process, so capture stays in place until the
    // program ends.
    g_log_set_writer_func(capture, nullptr, nullptr);
    EXPECT_FALSE(guarded("orvalis-test", "worker", [] { throw std::runtime_error("disk gone"); }));
    EXPECT_EQ(guarded("orvalis-test", "count", [] { return 7; }), std::optional<int>(7));
    // An int is not a std::exception and has no what(), hence the fixed text "unknown exception"
    // in the log.
    EXPECT_EQ(guarded("orvalis-test", "count", []() -> int { throw 3; }), std::nullopt);
    EXPECT_TRUE(guarded("orvalis-test", "quiet", [] {}));

    // Two of the four calls throw, and the other two must log nothing. The assertion protects the
    // indexing below.
    ASSERT_EQ(logged().size(), 2u);
    EXPECT_EQ(logged()[0].domain, "orvalis-test");
    // Masked because the level may carry flag bits besides the severity.
    EXPECT_EQ(logged()[0].level & G_LOG_LEVEL_CRITICAL, G_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(logged()[0].message, "worker: disk gone");
    EXPECT_EQ(logged()[1].message, "count: unknown exception");
}

} // namespace
} // namespace orvalis
