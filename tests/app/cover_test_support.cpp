/*
 * Makes encoded test images, turns the main loop under a time limit and records what an image
 * callback receives. A test can hand a recording callback to a loader, then iterate until the
 * shared answer counts a call.
 */
#include "tests/app/cover_test_support.h"

#include <chrono>
#include <random>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace orvalis::test {

std::string make_image(const char *type, int width, int height, bool noise)
{
    auto pixbuf = adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, false, 8, width, height));
    if (noise) {
        // The fixed seed gives the same pixels on each run.
        std::mt19937 random(7);
        guchar *pixels = gdk_pixbuf_get_pixels(pixbuf.get());
        int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
        // Rows start a rowstride apart, which padding can make longer than width * 3 bytes.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width * 3; ++x)
                pixels[y * stride + x] = guchar(random());
    } else {
        gdk_pixbuf_fill(pixbuf.get(), 0x3366ccff);
    }
    gchar *buffer = nullptr;
    gsize size = 0;
    GError *error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, type, &error, nullptr)) {
        ADD_FAILURE() << "cannot encode " << type << ": " << (error ? error->message : "");
        g_clear_error(&error);
        return {};
    }
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

bool iterate_until(const std::function<bool()> &done, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        // A playing video keeps the context busy: the time limit holds even
        // while there is always something to dispatch.
        while (std::chrono::steady_clock::now() < end && g_main_context_iteration(nullptr, false)) {
        }
        if (done())
            return true;
        g_usleep(2000);
    }
    // One last look after the time is up; with a limit of 0 it is the only one.
    return done();
}

ImageCallback record(const std::shared_ptr<Answer> &answer)
{
    // The callback shares ownership of the answer, so a late call still finds it alive.
    return [answer](GdkTexture *texture) {
        ++answer->calls;
        answer->texture = retain(texture);
    };
}

} // namespace orvalis::test
