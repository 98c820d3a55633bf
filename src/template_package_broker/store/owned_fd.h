#pragma once

// A descriptor opened through the Fs seam, closed through it on every way
// out unless released or closed first.

#include "fs/fs.h"

#include <utility>

namespace template_package_broker {

class OwnedFd {
public:
    OwnedFd(file_io::Fs& fs, int fd)
        : m_fs(fs)
        , m_fd(fd)
    {
    }
    ~OwnedFd()
    {
        if (m_fd >= 0)
            (void)m_fs.close(m_fd);
    }
    OwnedFd(OwnedFd const&) = delete;
    OwnedFd& operator=(OwnedFd const&) = delete;

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    // False when the close failed; the descriptor is released either way.
    [[nodiscard]] bool close() { return static_cast<bool>(m_fs.close(release())); }

private:
    file_io::Fs& m_fs;
    int m_fd;
};

} // namespace template_package_broker
