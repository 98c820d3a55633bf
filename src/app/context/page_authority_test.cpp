/*
 * Checks the authority by first admitting every listed operation for the main window on the page
 * origin, then changing one part of the call at a time: the operation, the label or the origin.
 */
#include "app/context/page_authority.h"

#include <gtest/gtest.h>

namespace app_context {
namespace {

TEST(FirstPageAuthority, AdmitsTheFirstPagesOperationsInTheMainWindowOnly)
{
    auto authority = first_page_authority();
    nlohmann::json const args = nlohmann::json::object();
    auto allowed = [&](std::string_view label, std::string_view origin, std::string_view operation) {
        return authority(platform::PlatformCall{label, origin, operation, args});
    };
    for (auto operation : first_page_operations())
        EXPECT_TRUE(allowed("main", "orvex://localhost", operation)) << operation;
    for (char const* operation : {"clipboard.read_text", "fs.read_text_file", "shell.open", "dialog.open", "window.close", "window.hide",
             "global_shortcut.register", "event.emit"})
        EXPECT_FALSE(allowed("main", "orvex://localhost", operation)) << operation;
    EXPECT_FALSE(allowed("screenshot_capture_1", "orvex://localhost", "app.version"));
    // A label that merely begins with "main" is refused, so the comparison must cover the whole
    // label.
    EXPECT_FALSE(allowed("mainx", "orvex://localhost", "app.version"));
    EXPECT_FALSE(allowed("main", "https://evil.example", "app.version"));
}

} // namespace
} // namespace app_context
