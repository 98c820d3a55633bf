#pragma once

// The platform's string values as UTF-8 text: GLib strings (clipboard texts,
// notification fields) and D-Bus string variants. Whatever bytes another
// program handed over, the text is valid UTF-8: each ill-formed sequence
// becomes U+FFFD. A null value gives the empty text.

#include <string>

typedef char gchar;
typedef struct _GVariant GVariant;

namespace platform {

std::string ns_object_to_string(gchar const* text);

// A variant holding a string, an object path or a signature, also boxed in
// one or more "v" variants; any other variant gives the empty text.
std::string ns_object_to_string(GVariant* value);

} // namespace platform
