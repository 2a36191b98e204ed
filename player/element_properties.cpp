/*
 * Sets GObject properties from plain numbers or strings when the exact property type is known only
 * at run time. The numeric setters share one template that picks the conversion from the
 * GParamSpec, while the string setter looks the name up first and does nothing when the object
 * lacks it.
 */
#include "player/element_properties.h"

namespace orvalis {

namespace {

// The value must fit the property's type, since the casts do not clamp. Integer types drop the
// fraction, so 0.75 becomes 0.
template <typename T>
void convert_and_set(gpointer object, GParamSpec *pspec, T value)
{
    GValue converted = G_VALUE_INIT;
    g_value_init(&converted, pspec->value_type);
    switch (G_TYPE_FUNDAMENTAL(pspec->value_type)) {
    case G_TYPE_BOOLEAN:
        g_value_set_boolean(&converted, static_cast<gboolean>(value));
        break;
    case G_TYPE_INT:
        g_value_set_int(&converted, static_cast<gint>(value));
        break;
    case G_TYPE_UINT:
        g_value_set_uint(&converted, static_cast<guint>(value));
        break;
    case G_TYPE_INT64:
        g_value_set_int64(&converted, static_cast<gint64>(value));
        break;
    case G_TYPE_UINT64:
        g_value_set_uint64(&converted, static_cast<guint64>(value));
        break;
    case G_TYPE_LONG:
        g_value_set_long(&converted, static_cast<glong>(value));
        break;
    case G_TYPE_ULONG:
        g_value_set_ulong(&converted, static_cast<gulong>(value));
        break;
    case G_TYPE_DOUBLE:
        g_value_set_double(&converted, static_cast<gdouble>(value));
        break;
    case G_TYPE_FLOAT:
        g_value_set_float(&converted, static_cast<gfloat>(value));
        break;
    // Other types, enums and flags among them, leave the property untouched.
    default:
        g_value_unset(&converted);
        return;
    }
    g_object_set_property(G_OBJECT(object), pspec->name, &converted);
    g_value_unset(&converted);
}

} // namespace

bool has_property(gpointer object, const char *name)
{
    return object && g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

void set_property_value(gpointer object, GParamSpec *pspec, double value)
{
    convert_and_set(object, pspec, value);
}

// Going through double would lose precision above 2^53: 9007199254740993 would arrive as
// 9007199254740992.
void set_property_value(gpointer object, GParamSpec *pspec, int64_t value)
{
    convert_and_set(object, pspec, value);
}

void set_property_value(gpointer object, GParamSpec *pspec, uint64_t value)
{
    convert_and_set(object, pspec, value);
}

void set_string_if_supported(gpointer object, const char *name, const char *value)
{
    // g_object_set reads the argument by the property's type, so the property must take a string.
    if (has_property(object, name))
        g_object_set(object, name, value, nullptr);
}

std::string factory_name(GstElement *element)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    // The factory is borrowed, so it is not released here. An element without one gives an empty
    // string.
    return factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : std::string();
}

} // namespace orvalis
