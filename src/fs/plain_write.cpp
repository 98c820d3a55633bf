/*
 * Writes whole files through the Fs interface, looping over partial writes, and renders an error
 * as one line of text.
 */
#include "fs/plain_write.h"

#include <fcntl.h>

namespace file_io {

base::Result<void> write_file(Fs& fs, std::filesystem::path const& path, std::string_view content, mode_t mode)
{
    int const fd = TRY(fs.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    while (!content.empty()) {
        auto written = fs.write(fd, content);
        if (!written) {
            (void)fs.close(fd);
            return std::unexpected(std::move(written).error());
        }
        // One write may take fewer bytes than offered: 4 taken of 10 leaves 6 for the next turn.
        content.remove_prefix(*written);
    }
    return fs.close(fd);
}

std::string error_text(base::Error const& error)
{
    if (error.context.empty())
        return error.message;
    return error.message + " (" + error.context + ")";
}

} // namespace file_io
