// A picture of the native side on the system clipboard; GTK offers it in
// every image format it can write, image/png among them.
//
// pkg-config: gtk+-3.0

#include "platform/shell_state.h"

namespace platform {

std::expected<void, std::string> set_clipboard_image(std::span<std::uint8_t const> rgba, int width, int height)
{
    if (width <= 0 || height <= 0 || rgba.size() != std::size_t(width) * std::size_t(height) * 4)
        return std::unexpected(std::string("the pixels do not match the image size"));
    Image image { std::string(reinterpret_cast<char const*>(rgba.data()), rgba.size()), width, height };
    GdkPixbuf* pixbuf = pixbuf_of(image);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
    return {};
}

} // namespace platform
