#include "app/shell/renderer_choice.h"

#include <string>

#include <gtk/gtk.h>

#include "base/timing.h"
#include "state/paths.h"

#if defined(GDK_WINDOWING_X11) || defined(GDK_WINDOWING_WAYLAND)
#include <epoxy/egl.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

namespace orvalis {

namespace {

#if defined(GDK_WINDOWING_X11) || defined(GDK_WINDOWING_WAYLAND)
// GDK's EGL display, or none when the display draws through GLX or has no GL.
// GTK 4.18 deprecates these getters without a replacement; asking a GL
// context for its renderer instead would cost a new context (35 ms on
// llvmpipe) before the window could show.
EGLDisplay egl_display(GdkDisplay *display)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display))
        return gdk_x11_display_get_egl_display(display);
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display))
        return gdk_wayland_display_get_egl_display(display);
#endif
    G_GNUC_END_IGNORE_DEPRECATIONS
    return EGL_NO_DISPLAY;
}

// The extensions of the device behind GDK's EGL display, or "".
std::string gl_device_extensions()
{
    GdkDisplay *display = gdk_display_get_default();
    if (!display || !gdk_display_prepare_gl(display, nullptr))
        return {};
    EGLDisplay egl = egl_display(display);
    if (egl == EGL_NO_DISPLAY || !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_query"))
        return {};
    EGLAttrib device = 0;
    if (!eglQueryDisplayAttribEXT(egl, EGL_DEVICE_EXT, &device) || !device)
        return {};
    const char *extensions =
        eglQueryDeviceStringEXT(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
    return extensions ? extensions : "";
}
#else
std::string gl_device_extensions()
{
    return {};
}
#endif

} // namespace

void choose_renderer()
{
    static bool chosen = false;
    if (chosen)
        return;
    chosen = true;
    if (g_getenv("GSK_RENDERER"))
        return;
    TimingScope timing("renderer choice");
    if (!is_software_device(gl_device_extensions()))
        return;
    g_debug("GL renders on the CPU: drawing with cairo");
    g_setenv("GSK_RENDERER", "cairo", TRUE);
}

} // namespace orvalis
