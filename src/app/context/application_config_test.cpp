/*
 * Pins the build's constants, the two parsers and the assembled context to literal values. The
 * expected texts and counts are written out again here and not taken from the code, so a
 * deliberate change to a constant, a grant or a page script has to be made in both places. The
 * last test runs against the embedded frontend and decodes the default icon with libpng to look at
 * single pixels.
 */
#include "app/context/application_config.h"
#include "app/context/application_context.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <vector>

namespace app_context {
namespace {

TEST(ApplicationConfig, PolicyIsTheFixedEightDirectiveText)
{
    std::string const expected = "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
                                 "worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
                                 "img-src 'self' data: blob: https: http://127.0.0.1:* http://localhost:*; "
                                 "font-src 'self' data:; connect-src 'self' https: http: blob:; "
                                 "frame-src https: http://127.0.0.1:* http://localhost:*";
    EXPECT_EQ(content_security_policy(), expected);
    // The length is a second check on the literal above, which is spread over several source lines
    // where a lost space is easy to miss.
    EXPECT_EQ(content_security_policy().size(), 322u);
}

TEST(ApplicationConfig, IdentityWindowAndPackage)
{
    auto config = application_config();
    // ASSERT stops the test here, since reading through an expected that holds an error is
    // undefined.
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->product_name, "Orvex-Enterprise");
    EXPECT_EQ(config->version, "3.14.0");
    EXPECT_EQ(config->identifier, "io.orvex.enterprise");
    auto const& window = config->main_window;
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.title, "Orvex-Enterprise");
    EXPECT_EQ(window.inner_size.width, 1280);
    EXPECT_EQ(window.inner_size.height, 900);
    EXPECT_EQ(window.min_inner_size.width, 960);
    EXPECT_EQ(window.min_inner_size.height, 640);
    EXPECT_TRUE(window.overlay_title_bar && window.hidden_title && window.transparent && window.accept_first_mouse);
    EXPECT_EQ(window.window_button_inset.x, 20.0);
    EXPECT_EQ(window.window_button_inset.y, 28.0);
    EXPECT_FALSE(config->fs_plugin.require_literal_leading_dot);
    EXPECT_EQ(config->build.dev_server.port, 1420);

    auto package = package_information();
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->description, "Orvex Desktop \u2014 AI Chat & Code Assistant");
    // size() counts bytes: the text has 40 characters, and the dash takes three bytes in UTF-8.
    EXPECT_EQ(package->description.size(), 42u);
    EXPECT_EQ(package->version.major, 3u);
    EXPECT_EQ(package->version.minor, 14u);
    EXPECT_EQ(package->version.patch, 0u);
    EXPECT_TRUE(package->version.pre_release.empty() && package->version.build.empty());
    EXPECT_EQ(package->crate_name, "orvex");
}

TEST(ApplicationConfig, SemanticVersions)
{
    auto full = parse_semantic_version("1.2.3-beta.1+build.5");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pre_release, "beta.1");
    EXPECT_EQ(full->build, "build.5");
    // Each text breaks one rule: too few or too many components, a leading zero, a letter, an
    // empty suffix or an empty component. "-1.0.0" fails because its first hyphen starts a
    // pre-release and leaves nothing in front of it.
    for (char const* bad : {"", "3.14", "3.14.0.1", "03.1.0", "3.x.0", "3.1.0-", "3.1.0+", "-1.0.0", "3..0"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(ApplicationConfig, DevServerUrls)
{
    EXPECT_TRUE(parse_dev_server_url("http://localhost:1420/"));
    EXPECT_EQ(parse_dev_server_url("https://example.com")->port, 443);
    // The cases are a missing "://", another scheme, an empty host, port 0, a port above 65535 and
    // a port with a trailing letter.
    for (char const* bad : {"localhost:1420", "ftp://x/", "http://:1420/", "http://h:0/", "http://h:99999/", "http://h:12a/"})
        EXPECT_FALSE(parse_dev_server_url(bad)) << bad;
}

TEST(ApplicationContext, BuildsFromTheEmbeddedFrontend)
{
    auto context = build_application_context(embedded_frontend());
    ASSERT_TRUE(context) << context.error();
    // Compares addresses, because the context points at the frontend and does not copy it.
    EXPECT_EQ(context->assets, &embedded_frontend());
    EXPECT_EQ(context->page_api_scripts.size(), 6u);
    auto const& authority = context->permission_authority;
    EXPECT_EQ(authority.bundle_identifier, "io.orvex.enterprise") << "the application's own directories are named by it";
    EXPECT_EQ(authority.grants.size(), 124u);
    EXPECT_TRUE(capability::resolve(authority, "plugin:app|version", "main", "orvex://localhost/index.html"));
    // Same command and page as the line above; only the window label differs, so the refusal comes
    // from the label.
    EXPECT_FALSE(capability::resolve(authority, "plugin:app|version", "cua_takeover_overlay", "orvex://localhost/index.html"));
    auto const& png = context->default_window_icon.png;
    png_image image {};
    // libpng's simplified API requires the version to be set before reading begins.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    EXPECT_EQ(image.width, 512u);
    EXPECT_EQ(image.height, 512u);
    // Set before PNG_IMAGE_SIZE and the final read, since both depend on it. RGBA is four bytes a
    // pixel, so 512 * 512 * 4 = 1048576.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    ASSERT_EQ(rgba.size(), 1048576u);
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(rgba[3], 0) << "corners are fully transparent";
    // Row 256, column 256: (131072 + 256) * 4 = 525312, and alpha is the fourth byte from there.
    std::size_t centre = (256 * 512 + 256) * 4;
    EXPECT_EQ(rgba[centre + 3], 255) << "the tile is opaque";
    bool partly_transparent = false;
    // Walks the alpha values of row 256 from edge to edge, looking for at least one between the
    // two extremes.
    for (std::size_t x = 0; x < 512; ++x) {
        auto alpha = rgba[(256 * 512 + x) * 4 + 3];
        partly_transparent |= alpha > 0 && alpha < 255;
    }
    EXPECT_TRUE(partly_transparent) << "edges are anti-aliased";
}

} // namespace
} // namespace app_context
