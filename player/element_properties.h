#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <gst/gst.h>

namespace orvalis {

// Elements differ between GStreamer versions and platforms, and setting a
// property an element lacks is a critical: every property is looked up first.
bool has_property(gpointer object, const char *name);

// Converts `value` to the property's own type, so one call fits int, uint,
// int64, uint64, long, double, float and boolean properties alike.
void set_property_value(gpointer object, GParamSpec *pspec, double value);
void set_property_value(gpointer object, GParamSpec *pspec, int64_t value);
void set_property_value(gpointer object, GParamSpec *pspec, uint64_t value);

// Sets a property only where the element has it and lets it be written.
template <typename T>
void set_if_supported(gpointer object, const char *name, T value)
{
    GParamSpec *pspec =
        object ? g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) : nullptr;
    if (!pspec || !(pspec->flags & G_PARAM_WRITABLE))
        return;
    if constexpr (std::is_floating_point_v<T>)
        set_property_value(object, pspec, static_cast<double>(value));
    else if constexpr (std::is_unsigned_v<T>)
        set_property_value(object, pspec, static_cast<uint64_t>(value));
    else
        set_property_value(object, pspec, static_cast<int64_t>(value));
}

void set_string_if_supported(gpointer object, const char *name, const char *value);

// The element's factory name ("souphttpsrc"); empty for an element made
// without a factory.
std::string factory_name(GstElement *element);

} // namespace orvalis
