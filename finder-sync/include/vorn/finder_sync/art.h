// The badge images and the toolbar mark, drawn at run time: the extension ships no image files.
//
// The drawing layer is Cairo. A badge image is a 256 × 256 RGBA bitmap shown at 64 × 64 points;
// the toolbar image is a template image drawn by a handler at whatever scale it is asked for.
// Glyphs that a Mac takes from its system symbols are outline strings of our own here, read by
// `parsePathArt` and fitted into the glyph rectangle as a symbol image would be.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/finder_sync/badge.h"

using cairo_t = struct _cairo;
using cairo_surface_t = struct _cairo_surface;

namespace vorn::finder_sync {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  Rect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
};

// An sRGB colour, channels from 0 to 1.
struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  static constexpr Colour bytes(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0, 1}; }
};

// One pixel read back, not premultiplied, 0–255 per channel.
struct Pixel {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// An RGBA bitmap (8 bits per sample) over a Cairo image surface; copies share the pixels.
class Bitmap {
 public:
  // A transparent bitmap; none when the surface cannot be made.
  static std::optional<Bitmap> make(int width, int height);
  int width() const;
  int height() const;
  // The pixel at (x, y), row 0 at the top.
  Pixel pixel(int x, int y) const;
  cairo_surface_t* surface() const { return surface_.get(); }
  std::optional<std::string> writePng(const std::filesystem::path& file) const;  // the error, if any

 private:
  explicit Bitmap(std::shared_ptr<cairo_surface_t> s) : surface_(std::move(s)) {}
  std::shared_ptr<cairo_surface_t> surface_;
};

// An image as the host shows it: a size in points, an accessibility description, and either a
// bitmap (the badges) or a drawing handler for template images (the toolbar mark), which the host
// draws in its own colours.
struct Image {
  double pointWidth = 0;
  double pointHeight = 0;
  std::string accessibilityDescription;
  bool isTemplate = false;
  std::optional<Bitmap> bitmap;  // none for an empty image
  std::function<bool(cairo_t*)> draw;  // template images: draws in points, y growing downwards
  // The image at `scale` pixels per point: the bitmap as it is, or the handler's drawing.
  std::optional<Bitmap> render(double scale) const;
};

// The badge image of one of the four badges with an image; an empty image for the other two or
// when the bitmap cannot be made.
Image badgeImage(Badge badge);

// Draws our own glyph of the symbol `name`, in `colour`, fitted into `rect` (the tighter side
// decides) and centred in it. An unknown name draws nothing and answers false.
bool drawSymbol(cairo_t* cr, std::string_view name, Colour colour, Rect rect);

// The toolbar item's template image, made on the first call; every call returns the same object.
const Image& toolbarImage();

// The steps `parsePathArt` calls back with, each point already transformed.
struct PathSink {
  std::function<void(Point)> moveTo;
  std::function<void(Point)> lineTo;
  std::function<void(Point c1, Point c2, Point end)> curveTo;
  std::function<void()> close;
};

// Reads an outline of absolute commands (M, L, C, Z; every other letter does nothing). Numbers
// are split by spaces, commas and letters; a token that is not a whole decimal number is dropped;
// points are pairs and an odd last number is ignored. Never fails.
void parsePathArt(std::string_view text, const std::function<Point(Point)>& transform, const PathSink& sink);

// A sink that adds each step to a Cairo path.
PathSink cairoPathSink(cairo_t* cr);

// Writes kept.png, syncing.png, offline.png, attention.png and toolbar.png into `folder`.
std::optional<std::string> writeArt(const std::filesystem::path& folder);

}  // namespace vorn::finder_sync
