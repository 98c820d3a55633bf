#include "platform/fs_operations.h"

#include "base/string_utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

namespace fs = std::filesystem;
using Result = std::expected<nlohmann::json, std::string>;

std::expected<fs::path, std::string> path_argument(nlohmann::json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        return std::unexpected(std::string("missing text argument \"") + name + "\"");
    fs::path path(it->get<std::string>());
    if (!path.is_absolute())
        return std::unexpected("path \"" + path.string() + "\" is not absolute");
    return path;
}

bool flag(nlohmann::json const& args, char const* name)
{
    auto it = args.find(name);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string failure(fs::path const& path, std::error_code const& error)
{
    return error.message() + ": " + path.string();
}

std::expected<std::string, std::string> read_whole(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(std::string(std::strerror(errno)) + ": " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return std::unexpected("failed to read " + path.string());
    return content.str();
}

Result write_whole(fs::path const& path, std::string const& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return std::unexpected(std::string(std::strerror(errno)) + ": " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out)
        return std::unexpected("failed to write " + path.string());
    return nullptr;
}

Result file_status(fs::path const& path, bool follow)
{
    struct stat info {};
    int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(errno)) + ": " + path.string());
    auto millis = [](timespec const& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
    };
    return nlohmann::json{
        {"isFile", S_ISREG(info.st_mode)},
        {"isDirectory", S_ISDIR(info.st_mode)},
        {"isSymlink", S_ISLNK(info.st_mode)},
        {"size", static_cast<std::uint64_t>(info.st_size)},
        {"mtime", millis(info.st_mtim)},
        {"mode", static_cast<std::uint32_t>(info.st_mode)},
        {"readonly", (info.st_mode & S_IWUSR) == 0},
    };
}

} // namespace

Result run_fs_operation(std::string_view operation, nlohmann::json const& args)
{
    std::error_code error;
    if (operation == "fs.rename" || operation == "fs.copy_file") {
        auto from = path_argument(args, "from");
        if (!from)
            return std::unexpected(from.error());
        auto to = path_argument(args, "to");
        if (!to)
            return std::unexpected(to.error());
        if (operation == "fs.rename")
            fs::rename(*from, *to, error);
        else
            fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, error);
        if (error)
            return std::unexpected(failure(*from, error));
        return nullptr;
    }

    auto path = path_argument(args, "path");
    if (!path)
        return std::unexpected(path.error());

    if (operation == "fs.read_text_file" || operation == "fs.read_file") {
        auto content = read_whole(*path);
        if (!content)
            return std::unexpected(content.error());
        if (operation == "fs.read_text_file") {
            if (!string_utils::is_valid_utf8(*content))
                return std::unexpected("not valid UTF-8 text: " + path->string());
            return nlohmann::json(std::move(*content));
        }
        nlohmann::json bytes = nlohmann::json::array();
        for (unsigned char c : *content)
            bytes.push_back(c);
        return bytes;
    }
    if (operation == "fs.write_text_file") {
        auto text = args.find("text");
        if (text == args.end() || !text->is_string())
            return std::unexpected("missing text argument \"text\"");
        return write_whole(*path, text->get<std::string>());
    }
    if (operation == "fs.write_file") {
        auto data = args.find("data");
        if (data == args.end() || !data->is_array())
            return std::unexpected("missing byte list argument \"data\"");
        std::string content;
        content.reserve(data->size());
        for (auto const& byte : *data) {
            if (!byte.is_number_integer() || byte.get<std::int64_t>() < 0 || byte.get<std::int64_t>() > 255)
                return std::unexpected("argument \"data\" is not a byte list");
            content.push_back(static_cast<char>(byte.get<std::int64_t>()));
        }
        return write_whole(*path, content);
    }
    if (operation == "fs.exists")
        return fs::exists(fs::symlink_status(*path, error));
    if (operation == "fs.read_dir") {
        nlohmann::json entries = nlohmann::json::array();
        for (fs::directory_iterator it(*path, error), end; !error && it != end; it.increment(error)) {
            auto status = it->symlink_status();
            entries.push_back({
                {"name", it->path().filename().string()},
                {"isFile", fs::is_regular_file(status)},
                {"isDirectory", fs::is_directory(status)},
                {"isSymlink", fs::is_symlink(status)},
            });
        }
        if (error)
            return std::unexpected(failure(*path, error));
        return entries;
    }
    if (operation == "fs.mkdir") {
        if (flag(args, "recursive"))
            fs::create_directories(*path, error);
        else if (!fs::create_directory(*path, error) && !error)
            return std::unexpected("already exists: " + path->string());
        if (error)
            return std::unexpected(failure(*path, error));
        return nullptr;
    }
    if (operation == "fs.remove") {
        if (flag(args, "recursive"))
            fs::remove_all(*path, error);
        else if (!fs::remove(*path, error) && !error)
            return std::unexpected("no such file or directory: " + path->string());
        if (error)
            return std::unexpected(failure(*path, error));
        return nullptr;
    }
    if (operation == "fs.stat")
        return file_status(*path, true);
    if (operation == "fs.lstat")
        return file_status(*path, false);
    return std::unexpected("unknown file-system operation \"" + std::string(operation) + "\"");
}

} // namespace platform
