// libtiff looked for under a name that no system has.

#include "attachments/tiff_library.h"
#include "attachments/tiff_preview.h"

#include <gtest/gtest.h>

namespace {

// The library's name appears in the loader's own part of the text, which comes from dlopen.
constexpr char const* MISSING
    = "libtiff could not be loaded: libtiff-absent.so.6: cannot open shared object file: No such file or directory";

TEST(TiffMissing, TheFirstConversionFailsWithTheLoadersReason)
{
    // Has to come before the conversion, which loads the library and fixes the outcome for the
    // process.
    attachments::detail::open_tiff_as("libtiff-absent.so.6");
    // The length is given because the header contains zero bytes, at which a plain literal would
    // end.
    auto png = attachments::tiff_to_png(std::string_view("II*\0\x08\0\0\0", 8), std::nullopt);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error(), std::string("read TIFF dimensions failed: ") + MISSING);
    EXPECT_EQ(attachments::tiff_load_failure(), MISSING);
}

} // namespace
