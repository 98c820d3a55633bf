#include "app/context/default_icon.h"

extern "C" std::uint8_t const orvex_default_icon_rgba[];

namespace app_context {

namespace {

constexpr int ICON_SIZE = 512;

} // namespace

WindowIcon default_window_icon()
{
    return {std::span(orvex_default_icon_rgba, static_cast<std::size_t>(ICON_SIZE) * ICON_SIZE * 4), ICON_SIZE, ICON_SIZE};
}

} // namespace app_context
