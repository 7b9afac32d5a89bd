/*
 * Converts between PNG bytes and 8-bit RGBA pixels through libpng's simplified API, which reports
 * failure by its return value and a message in the png_image. Decoding reads the header, checks
 * the limits and then expands the pixels; encoding runs the writer twice, for the size and for the
 * bytes.
 */
#include "icon/png.h"

#include <png.h>

#include <cstring>

namespace nimbrel {

Result<RgbaImage> decode_png(std::string_view bytes, PngLimits limits)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        std::string message = std::string("PNG 解码失败: ") + image.message;
        png_image_free(&image);
        return Error::invalid(std::move(message));
    }
    // Only the header has been read so far, so the limits apply before the pixel buffer exists.
    // The default 4096 × 4096 allows at most 64 MiB of RGBA.
    if (image.width == 0 || image.height == 0 || image.width > limits.max_width || image.height > limits.max_height) {
        png_image_free(&image);
        return Error { ErrorCode::etoolarge, "PNG 图像尺寸超出限制", {}, {} };
    }
    // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from the format.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out { static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height), {} };
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::string message = std::string("PNG 解码失败: ") + image.message;
        png_image_free(&image);
        return Error::invalid(std::move(message));
    }
    return out;
}

Result<std::string> encode_png(RgbaImage const& source)
{
    if (!source.valid()) {
        return Error::invalid("图像无效");
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(source.width);
    image.height = static_cast<png_uint_32>(source.height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng writes nothing and only stores the needed size.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, source.pixels.data(), 0, nullptr)) {
        return Error::io(std::string("PNG 编码失败: ") + image.message);
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, source.pixels.data(), 0, nullptr)) {
        return Error::io(std::string("PNG 编码失败: ") + image.message);
    }
    out.resize(size);
    return out;
}

}
