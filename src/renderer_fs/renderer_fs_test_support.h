#pragma once

// A fixture for the file bridge's tests: HOME in a fresh directory holding the
// application data directory, a folder outside every root, and an access
// state with nothing granted. Set up before any thread starts.

#include "fs/scoped_temp_dir.h"
#include "renderer_fs/renderer_fs_access.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace renderer_fs_testing {

namespace stdfs = std::filesystem;

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = stdfs::canonical(tmp.path());
        home = root / "home";
        data = home / ".orvex-enterprise";
        outside = root / "outside";
        stdfs::create_directories(data);
        stdfs::create_directories(outside);
        ::setenv("HOME", home.c_str(), 1);
    }

    static void put(stdfs::path const& path, std::string_view content)
    {
        stdfs::create_directories(path.parent_path());
        file_io::put_file(path, content);
    }

    static std::optional<std::string> content_of(stdfs::path const& path)
    {
        std::error_code ec;
        if (!stdfs::is_regular_file(stdfs::symlink_status(path, ec)))
            return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static bool present(stdfs::path const& path)
    {
        std::error_code ec;
        return stdfs::exists(stdfs::symlink_status(path, ec));
    }

    file_io::ScopedTempDir tmp;
    stdfs::path root;
    stdfs::path home;
    stdfs::path data;
    stdfs::path outside;
    RendererFsAccess access;
};

} // namespace renderer_fs_testing
