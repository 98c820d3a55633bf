/*
 * Gives each argument type its manifest name. The argument reader's fuzz target builds the reverse
 * mapping by calling this for each value from zero to Records, so two types must not share a name.
 */
#include "app/dispatch/command_shape.h"

namespace app {

std::string_view arg_type_name(ArgType type)
{
    switch (type) {
    case ArgType::Text:
        return "text";
    case ArgType::Boolean:
        return "boolean";
    case ArgType::U32:
        return "u32";
    case ArgType::U64:
        return "u64";
    case ArgType::I64:
        return "i64";
    case ArgType::Number:
        return "number";
    case ArgType::Json:
        return "json";
    case ArgType::JsonObject:
        return "json_object";
    case ArgType::Texts:
        return "texts";
    case ArgType::JsonValues:
        return "json_values";
    case ArgType::Bytes:
        return "bytes";
    case ArgType::TextPairs:
        return "text_pairs";
    case ArgType::TextMap:
        return "text_map";
    case ArgType::Record:
        return "record";
    case ArgType::Records:
        return "records";
    }
    // Reached only by a value outside the enumerators above.
    return "json";
}

} // namespace app
