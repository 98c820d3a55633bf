/*
 * Turns GLib text and D-Bus string variants into UTF-8, the variant form unboxing its value first
 * and then going through the text form, so both repair bytes alike.
 */
#include "platform/glib_strings.h"

#include "base/string_utils.h"

#include <glib.h>

namespace platform {

std::string ns_object_to_string(gchar const* text)
{
    if (!text)
        return {};
    return string_utils::lossy_utf8(text);
}

std::string ns_object_to_string(GVariant* value)
{
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        // The boxed value is owned by its container; keeping our reference
        // would leak it.
        g_variant_unref(inner);
        value = inner;
    }
    if (!value)
        return {};
    // g_variant_get_string accepts just these three types, so a number or boolean must leave here.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) && !g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
        && !g_variant_is_of_type(value, G_VARIANT_TYPE_SIGNATURE))
        return {};
    return ns_object_to_string(g_variant_get_string(value, nullptr));
}

} // namespace platform
