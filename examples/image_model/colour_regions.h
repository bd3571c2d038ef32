// Finding strongly coloured areas in an RGB image.
//
// Each pixel is classified by hue into one of six colours (red, yellow,
// green, cyan, blue, magenta) when it is saturated and bright enough:
// max(r, g, b) - min(r, g, b) >= min_chroma. Greys, whites, blacks and
// pastel shades belong to no colour. Pixels of one colour that touch (up,
// down, left or right) form an area; for every colour whose largest area
// has at least min_pixels pixels (and at least min_fraction of the image),
// the result holds that area's bounding box. One box per colour keeps the
// output simple; a detector of several objects would report every area.
//
// Thread-safety: pure functions.
#ifndef TESSARO_EXAMPLES_IMAGE_MODEL_COLOUR_REGIONS_H_
#define TESSARO_EXAMPLES_IMAGE_MODEL_COLOUR_REGIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace image_model {

struct ColourOptions {
  // Smallest difference between a pixel's strongest and weakest channel.
  int min_chroma = 96;
  // Smallest share of the image a colour must cover to count.
  double min_fraction = 0.002;
  // Smallest number of pixels a colour must cover to count.
  int min_pixels = 16;
};

// A box in coordinates normalised to the image: 0 is the top (left) edge,
// 1 the bottom (right) edge; bottom and right lie just past the last
// pixel.
struct NormalisedBox {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
};

struct ColourRegion {
  std::string colour;  // "red", "yellow", "green", "cyan", "blue" or "magenta"
  NormalisedBox box;
  int64_t pixels = 0;   // pixels of the area
  double density = 0;   // pixels / pixels inside the box, in (0, 1]
  double coverage = 0;  // pixels / pixels of the image
};

// The regions of `rgb` (interleaved RGB, `width` * `height` pixels, rows
// top to bottom), in the order of the colour list above.
std::vector<ColourRegion> FindColourRegions(const uint8_t* rgb, int width, int height,
                                            const ColourOptions& options = {});

}  // namespace image_model

#endif  // TESSARO_EXAMPLES_IMAGE_MODEL_COLOUR_REGIONS_H_
