/*
 * Wraps the linked-in PNG bytes as a view bounded by two symbols, without copying them.
 */
#include "app/context/default_icon.h"

extern "C" std::uint8_t const orvex_default_icon_png[];
extern "C" std::uint8_t const orvex_default_icon_png_end[];

namespace app_context {

WindowIcon default_window_icon()
{
    return {std::span(orvex_default_icon_png, orvex_default_icon_png_end)};
}

} // namespace app_context
