/*
 * Checks the drawn mark, the PNG codec and the helpers that turn an icon file into a data URL or a
 * window icon. Marks from render_mark double as test images: the PNG cases encode them and compare
 * what decode_png gives back, and the window icon case writes one to a temporary folder. Other
 * colour types are written straight through libpng, so the decoder also meets files that
 * encode_png did not make. Pixels are compared as RGBA bytes, four to a pixel.
 */
#include "icon/app_icon.h"
#include "icon/mark.h"
#include "icon/png.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

namespace nimbrel {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Copies one pixel out as R, G, B, A. Rows follow each other without padding, so in a 32 wide
// image column 12, row 13 starts at byte (13 * 32 + 12) * 4 = 1712. Nothing checks the range: col
// and row have to lie inside the image.
std::array<std::uint8_t, 4> pixel(RgbaImage const& image, int col, int row)
{
    auto const* p = &image.pixels[(static_cast<std::size_t>(row) * image.width + col) * 4];
    return { p[0], p[1], p[2], p[3] };
}

TEST(Mark, TransparentCornerAndWhiteChevron)
{
    RgbaImage const mark = render_mark(32);
    ASSERT_TRUE(mark.valid());
    EXPECT_EQ(mark.width, 32);
    EXPECT_EQ(pixel(mark, 0, 0), (std::array<std::uint8_t, 4> { 0, 0, 0, 0 }));
    EXPECT_EQ(pixel(mark, 12, 13), (std::array<std::uint8_t, 4> { 255, 255, 255, 255 }));
    // Inside the body away from the glyph: opaque blue, lighter at the top left than at the bottom right.
    auto const top_left = pixel(mark, 6, 20);
    auto const bottom_right = pixel(mark, 27, 27);
    EXPECT_EQ(top_left[3], 255);
    EXPECT_EQ(bottom_right[3], 255);
    EXPECT_GT(top_left[2], top_left[0]);
    EXPECT_GT(top_left[0], bottom_right[0]);
}

TEST(Mark, SizesAreClampedToOneThrough256)
{
    EXPECT_EQ(render_mark(0).width, 1);
    EXPECT_EQ(render_mark(16).width, 16);
    // 1000 is cut to 256, which is 8 times the 32 pixel design. The white point (12, 13) becomes
    // an 8 by 8 block there, and adding 4 lands in its middle, at (100, 108).
    RgbaImage const big = render_mark(1000);
    EXPECT_EQ(big.width, max_mark_size);
    EXPECT_TRUE(big.valid());
    // The same design at every size: the centre of the chevron stays white at 256 too.
    EXPECT_EQ(pixel(big, 12 * 8 + 4, 13 * 8 + 4), (std::array<std::uint8_t, 4> { 255, 255, 255, 255 }));
}

std::string write_png_with_format(std::uint32_t format, int width, int height, std::vector<std::uint8_t> const& data)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    png_alloc_size_t size = 0;
    // With no buffer, libpng writes nothing and puts the needed byte count in size; the second
    // call fills the buffer. The row stride of 0 means tightly packed rows. ASSERT cannot stand
    // here, as it returns without a value.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, data.data(), 0, nullptr));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, data.data(), 0, nullptr));
    out.resize(size);
    return out;
}

TEST(Png, RoundTripAndOtherColourTypes)
{
    RgbaImage const mark = render_mark(24);
    auto const bytes = encode_png(mark);
    ASSERT_TRUE(bytes);
    auto const decoded = decode_png(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 24);
    EXPECT_EQ(decoded->pixels, mark.pixels);

    // Grey + alpha expands to RGBA.
    auto const grey = decode_png(write_png_with_format(PNG_FORMAT_GA, 2, 1, { 10, 255, 200, 0 }));
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->pixels, (std::vector<std::uint8_t> { 10, 10, 10, 255, 200, 200, 200, 0 }));
    // RGB without alpha becomes opaque.
    auto const rgb = decode_png(write_png_with_format(PNG_FORMAT_RGB, 1, 1, { 1, 2, 3 }));
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t> { 1, 2, 3, 255 }));
}

TEST(Png, BadInputAndLimits)
{
    auto const garbage = decode_png("<svg xmlns='http://www.w3.org/2000/svg'/>");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().code, ErrorCode::einval);

    auto const bytes = encode_png(render_mark(20));
    ASSERT_TRUE(bytes);
    auto const truncated = decode_png(std::string_view(*bytes).substr(0, bytes->size() / 2));
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().code, ErrorCode::einval);

    // A side of 20 is over the limit of 16. The image itself is sound, so it gets etoolarge where
    // garbage and cut-off bytes get einval.
    auto const too_big = decode_png(*bytes, { 16, 4096 });
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().code, ErrorCode::etoolarge);
    EXPECT_EQ(too_big.error().message, "PNG 图像尺寸超出限制");
}

TEST(AppIcon, DataUrlsByExtension)
{
    TempDir dir;
    struct Case {
        char const* name;
        char const* mime;
    } const cases[] = {
        { "icon.png", "image/png" },
        { "icon.PNG", "image/png" },
        { "icon.JPEG", "image/jpeg" },
        { "icon.jpg", "image/jpeg" },
        { "icon.svg", "image/svg+xml" },
        { "icon.webp", "image/webp" },
        { "icon.ico", "image/x-icon" },
        { "icon.gif", "image/png" },
        { "icon", "image/png" },
    };
    // The content does not matter: "abc" is no image, yet the name picks the type, without regard
    // to case, and unknown or absent extensions fall back to image/png. Three bytes make exactly
    // four base64 characters, so no padding follows.
    for (auto const& c : cases) {
        write_file(dir / c.name, "abc");
        EXPECT_EQ(icon_data_url(dir / c.name), "data:" + std::string(c.mime) + ";base64,YWJj") << c.name;
    }
    write_file(dir / "empty.png", "");
    EXPECT_EQ(icon_data_url(dir / "empty.png"), std::nullopt);
    EXPECT_EQ(icon_data_url(dir / "missing.png"), std::nullopt);
    EXPECT_EQ(icon_data_url(""), std::nullopt);
    EXPECT_EQ(icon_data_url(dir.path()), std::nullopt) << "a directory is not an icon";
}

TEST(AppIcon, WindowIconOnlyFromPng)
{
    TempDir dir;
    auto const bytes = encode_png(render_mark(48));
    ASSERT_TRUE(bytes);
    write_file(dir / "icon.png", *bytes);
    write_file(dir / "icon.svg", "<svg/>");
    write_file(dir / "broken.png", "not a png");

    auto const icon = window_icon_from_file(dir / "icon.png");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 48);
    EXPECT_EQ(icon->height, 48);
    // An SVG works as a data URL but gives no window icon, and an undecodable PNG ends the same
    // way as a missing file: no value.
    EXPECT_FALSE(window_icon_from_file(dir / "icon.svg"));
    EXPECT_FALSE(window_icon_from_file(dir / "broken.png"));
    EXPECT_FALSE(window_icon_from_file(dir / "missing.png"));
    EXPECT_FALSE(window_icon_from_file(""));
}

}
}
