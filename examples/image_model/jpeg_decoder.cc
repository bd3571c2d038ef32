/*
 * Decodes in order of rising cost: the marker bytes, then the header, then the size limit, and
 * only then the pixel buffer and the full decode. Each step returns its own message as the string
 * alternative of the result, so callers need no exception handling for bad images.
 */
#include "jpeg_decoder.h"

#include <turbojpeg.h>

#include <memory>

namespace image_model {
namespace {

struct DecompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Decompressor = std::unique_ptr<void, DecompressorDeleter>;

// Copies the message into a string, because the library's text belongs to the handle, which is
// destroyed when DecodeJpeg() returns.
std::string ErrorText(void* handle) { return tjGetErrorStr2(handle); }

}  // namespace

std::variant<RgbImage, std::string> DecodeJpeg(std::string_view jpeg) {
  // Every JPEG starts with the SOI marker; checking it first gives a clear
  // message for text or PNG bytes.
  if (jpeg.size() < 3 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
      static_cast<unsigned char>(jpeg[1]) != 0xD8) {
    return std::string("not a JPEG image (no start-of-image marker)");
  }
  Decompressor handle(tjInitDecompress());
  if (!handle) return std::string("could not create a JPEG decompressor");
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colourspace) !=
      0) {
    return "not a readable JPEG image: " + ErrorText(handle.get());
  }
  // The product is taken in 64 bits because 65535 x 65535 would overflow an int. 8192 x 8192 is
  // exactly kMaxPixels and still passes.
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kMaxPixels) {
    return "JPEG image of " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels is empty or too large";
  }
  RgbImage image{.width = width, .height = height};
  image.pixels.resize(static_cast<size_t>(width) * height * 3);
  // Pitch 0 means rows packed at width * 3 bytes, which matches the buffer size above. A warning
  // keeps the pixels decoded so far.
  if (tjDecompress2(handle.get(), data, size, image.pixels.data(), width, /*pitch=*/0, height,
                    TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return "could not decode the JPEG image: " + ErrorText(handle.get());
  }
  return image;
}

}  // namespace image_model
