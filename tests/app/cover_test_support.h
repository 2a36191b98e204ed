#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "app/catalog/media_image_loader.h"
#include "base/gobject_ptr.h"
#include "tests/support/gate.h"

namespace orvalis::test {

// An image of one colour encoded by gdk-pixbuf ("png" or "jpeg"); `noise`
// fills it with random pixels instead, which decodes as slowly as a photo.
std::string make_image(const char *type, int width, int height, bool noise = false);

// Runs the default main context until `done` or the time is up.
bool iterate_until(const std::function<bool()> &done, int timeout_ms = 5000);

// What a loader's callbacks received for one request.
struct Answer {
    int calls = 0;
    GObjectPtr<GdkTexture> texture;

    int width() const { return texture ? gdk_texture_get_width(texture.get()) : 0; }
};

// A callback that records into `answer`.
ImageCallback record(const std::shared_ptr<Answer> &answer);

} // namespace orvalis::test
