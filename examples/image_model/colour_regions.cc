#include "colour_regions.h"

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

namespace image_model {
namespace {

constexpr int kColours = 6;
constexpr std::array<const char*, kColours> kColourNames = {"red",  "yellow", "green",
                                                            "cyan", "blue",   "magenta"};

// The colour of one pixel: its hue's sixth of the colour wheel, centred on
// the colour (red spans 330..30 degrees); -1 when it is not saturated.
int ColourOf(int r, int g, int b, int min_chroma) {
  const int max = std::max({r, g, b});
  const int min = std::min({r, g, b});
  const int chroma = max - min;
  if (chroma < min_chroma) return -1;
  // The hue in integers, with `chroma` standing for 60 degrees: 0 is red,
  // chroma yellow, 2 * chroma green, ..., up to 6 * chroma.
  int hue;
  if (max == r) {
    hue = g - b;  // -chroma..chroma around red
    if (hue < 0) hue += 6 * chroma;
  } else if (max == g) {
    hue = 2 * chroma + (b - r);
  } else {
    hue = 4 * chroma + (r - g);
  }
  // Shift by half a sector so that each colour's sector starts at 0.
  const int shifted = (2 * hue + chroma) % (12 * chroma);
  return shifted / (2 * chroma);
}

struct Extent {
  int64_t pixels = 0;
  int top = INT_MAX;
  int left = INT_MAX;
  int bottom = -1;
  int right = -1;
};

// The extent of the 4-connected area of `colour` around pixel `start`,
// marking its pixels in `seen`. `stack` is scratch space.
Extent FloodFill(const std::vector<int8_t>& colours, std::vector<uint8_t>& seen, int width,
                 int height, int start, std::vector<int>& stack) {
  const int8_t colour = colours[start];
  Extent e;
  stack.clear();
  stack.push_back(start);
  seen[start] = 1;
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    const int x = i % width;
    const int y = i / width;
    ++e.pixels;
    e.top = std::min(e.top, y);
    e.bottom = std::max(e.bottom, y);
    e.left = std::min(e.left, x);
    e.right = std::max(e.right, x);
    auto visit = [&](int j) {
      if (!seen[j] && colours[j] == colour) {
        seen[j] = 1;
        stack.push_back(j);
      }
    };
    if (x > 0) visit(i - 1);
    if (x + 1 < width) visit(i + 1);
    if (y > 0) visit(i - width);
    if (y + 1 < height) visit(i + width);
  }
  return e;
}

}  // namespace

std::vector<ColourRegion> FindColourRegions(const uint8_t* rgb, int width, int height,
                                            const ColourOptions& options) {
  const int n = width * height;
  std::vector<int8_t> colours(n);
  for (int i = 0; i < n; ++i) {
    colours[i] = static_cast<int8_t>(
        ColourOf(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], options.min_chroma));
  }
  // The largest area of each colour.
  std::array<Extent, kColours> largest;
  std::vector<uint8_t> seen(n, 0);
  std::vector<int> stack;
  for (int i = 0; i < n; ++i) {
    if (colours[i] < 0 || seen[i]) continue;
    const Extent area = FloodFill(colours, seen, width, height, i, stack);
    Extent& best = largest[colours[i]];
    if (area.pixels > best.pixels) best = area;
  }
  const double image_pixels = static_cast<double>(n);
  std::vector<ColourRegion> regions;
  for (int c = 0; c < kColours; ++c) {
    const Extent& e = largest[c];
    if (e.pixels == 0 || e.pixels < options.min_pixels ||
        e.pixels < options.min_fraction * image_pixels) {
      continue;
    }
    const double box_pixels = static_cast<double>(e.bottom - e.top + 1) * (e.right - e.left + 1);
    regions.push_back({.colour = kColourNames[c],
                       .box = {.top = e.top / static_cast<double>(height),
                               .left = e.left / static_cast<double>(width),
                               .bottom = (e.bottom + 1) / static_cast<double>(height),
                               .right = (e.right + 1) / static_cast<double>(width)},
                       .pixels = e.pixels,
                       .density = e.pixels / box_pixels,
                       .coverage = e.pixels / image_pixels});
  }
  return regions;
}

}  // namespace image_model
