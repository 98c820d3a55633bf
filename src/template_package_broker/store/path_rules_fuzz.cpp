// libFuzzer target for the path and id rules: every normalised package path
// has no empty, "." or ".." component and no '\', NUL or leading '/'; every
// sanitised display name is a valid template directory id.

#include "template_package_broker/store/package_path.h"
#include "template_package_broker/store/template_ids.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    if (auto const path = package_path::normalize_package_path(text, 16)) {
        std::string_view rest = *path;
        if (rest.empty() || rest.front() == '/' || rest.find('\\') != std::string_view::npos
            || rest.find('\0') != std::string_view::npos)
            std::abort();
        while (true) {
            std::size_t const slash = rest.find('/');
            std::string_view const component = rest.substr(0, slash);
            if (component.empty() || component == "." || component == "..")
                std::abort();
            if (slash == std::string_view::npos)
                break;
            rest.remove_prefix(slash + 1);
        }
    }
    if (!valid_template_directory_id(sanitize_template_id(text)))
        std::abort();
    return 0;
}
