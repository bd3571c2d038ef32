// Decoding JPEG images to RGB pixels with libturbojpeg.
//
// Thread-safety: DecodeJpeg() keeps no state between calls (each call makes
// its own decompressor), so any thread may call it at any time.
#ifndef TESSARO_EXAMPLES_IMAGE_MODEL_JPEG_DECODER_H_
#define TESSARO_EXAMPLES_IMAGE_MODEL_JPEG_DECODER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace image_model {

// Interleaved 8-bit RGB, rows top to bottom, no padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes
};

// Images larger than this many pixels are refused rather than decoded, so
// that one input cannot make the model allocate without bound.
inline constexpr int64_t kMaxPixels = 64LL * 1024 * 1024;

// The decoded image, or a description of why `jpeg` could not be decoded.
// Recoverable damage (a truncated scan, say) still yields the image.
std::variant<RgbImage, std::string> DecodeJpeg(std::string_view jpeg);

}  // namespace image_model

#endif  // TESSARO_EXAMPLES_IMAGE_MODEL_JPEG_DECODER_H_
