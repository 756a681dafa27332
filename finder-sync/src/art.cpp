/*
 * Draws the badge pictures and the toolbar mark with Cairo from outlines kept as text.
 * parsePathArt splits such a text into commands, passes their points through the caller's
 * transform and hands them to a PathSink, which cairoPathSink ties to a Cairo context. badgeImage
 * uses this through drawSymbol to paint a bitmap of fixed size, while toolbarImage keeps a draw
 * function that Image::render runs at the scale asked for. writeArt saves the results of both as
 * PNG files.
 */
#include "vorn/finder_sync/art.h"

#include <cairo.h>

#include <array>
#include <charconv>
#include <vector>

#include "letters.h"
#include "vorn/base/utf8.h"

namespace vorn::finder_sync {

// ---- Bitmaps -------------------------------------------------------------------------------------

std::optional<Bitmap> Bitmap::make(int width, int height) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo hands back a surface object even on failure, so its status, not a null check, tells
  // whether it is usable; a failed one may be destroyed like any other.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  return Bitmap(std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy));
}

int Bitmap::width() const { return cairo_image_surface_get_width(surface_.get()); }
int Bitmap::height() const { return cairo_image_surface_get_height(surface_.get()); }

Pixel Bitmap::pixel(int x, int y) const {
  // Cairo requires pending drawing to be finished before its sample memory is read. The
  // coordinates are not checked here, so x and y must lie inside the bitmap.
  cairo_surface_flush(surface_.get());
  const unsigned char* data = cairo_image_surface_get_data(surface_.get());
  const int stride = cairo_image_surface_get_stride(surface_.get());
  std::uint32_t argb = 0;
  // A sample is one 32-bit word in the machine's byte order with alpha on top, so it is copied
  // whole and split by shifts. Rows are stepped by the stride, which may be larger than width × 4.
  std::memcpy(&argb, data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4, 4);
  const auto a = static_cast<std::uint8_t>(argb >> 24);
  // Cairo keeps premultiplied samples; give them back as the colour was asked for.
  const auto un = [a](std::uint32_t c) {
    // Adding half of alpha rounds to the nearest value: a stored 64 with alpha 128 gives (64 × 255
    // + 64) / 128 = 128. The mask drops the higher channels the shifts leave in place, and alpha
    // zero is answered apart to avoid dividing by it.
    return a == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(((c & 0xFF) * 255 + a / 2) / a);
  };
  return {un(argb >> 16), un(argb >> 8), un(argb), a};
}

std::optional<std::string> Bitmap::writePng(const std::filesystem::path& file) const {
  const cairo_status_t st = cairo_surface_write_to_png(surface_.get(), file.c_str());
  if (st != CAIRO_STATUS_SUCCESS) return std::string(cairo_status_to_string(st));
  return std::nullopt;
}

std::optional<Bitmap> Image::render(double scale) const {
  // Without a draw function there is just the ready bitmap, or none, and the scale is ignored.
  if (!draw) return bitmap;
  // Rounds to whole pixels: the toolbar mark, about 12.32 by 16 points, becomes 99 by 128 at scale
  // 8.
  auto out = Bitmap::make(static_cast<int>(pointWidth * scale + 0.5), static_cast<int>(pointHeight * scale + 0.5));
  if (!out) return std::nullopt;
  cairo_t* cr = cairo_create(out->surface());
  cairo_scale(cr, scale, scale);
  draw(cr);
  cairo_destroy(cr);
  return out;
}

// ---- Outlines ------------------------------------------------------------------------------------

namespace {

// A whole decimal number in the C locale, or nothing (an empty token, leading white space, a sign
// not at the front, any other character: all dropped).
std::optional<double> convert(std::string_view token) {
  if (token.empty()) return std::nullopt;
  if (token.front() == '+') {
    token.remove_prefix(1);
    // from_chars takes a leading minus but no plus, so the plus is removed by hand; without this
    // check "+-5" would pass as -5.
    if (token.empty() || token.front() == '-' || token.front() == '+') return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v, std::chars_format::fixed);
  // The number must use up the token: "1.2.3" parses as 1.2 with ".3" left over, so the whole
  // token is dropped.
  if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return v;
}

void execute(char32_t command, const std::vector<double>& numbers, const std::function<Point(Point)>& transform,
             const PathSink& sink) {
  std::vector<Point> points;
  // Numbers pair up as x and y; an odd one at the end is dropped.
  for (std::size_t i = 0; i + 1 < numbers.size(); i += 2) points.push_back(transform({numbers[i], numbers[i + 1]}));
  switch (command) {
    case 'M':
      // Further points after a move are ignored, not drawn as lines.
      if (!points.empty() && sink.moveTo) sink.moveTo(points.front());
      break;
    case 'L':
      for (const auto& p : points) {
        if (sink.lineTo) sink.lineTo(p);
      }
      break;
    case 'C':
      // A curve takes three points, two controls and the end. An incomplete group is dropped, so
      // eight numbers make four points but one curve.
      for (std::size_t i = 0; i + 2 < points.size(); i += 3) {
        if (sink.curveTo) sink.curveTo(points[i], points[i + 1], points[i + 2]);
      }
      break;
    case 'Z':
      if (sink.close) sink.close();
      break;
    default: break;
  }
}

}  // namespace

// A command runs once its numbers are complete, that is, at the next letter or the end of the
// text. In "M 6 54 L 21 39" the M first runs the initial command, which has no numbers and draws
// nothing; the L runs the move to (6, 54), and the end runs the line to (21, 39). Lower-case
// letters start commands too but draw nothing, so coordinates are absolute.
void parsePathArt(std::string_view text, const std::function<Point(Point)>& transform, const PathSink& sink) {
  char32_t command = 'M';
  std::vector<double> numbers;
  std::string token;
  const auto endToken = [&] {
    if (auto v = convert(token)) numbers.push_back(*v);
    token.clear();
  };
  // Walked a character at a time: a letter of any script starts a command (only M, L, C and Z
  // draw); bytes that are not UTF-8 are plain characters of the token they sit in.
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::utf8::decode_at(text, i);
    // A byte that does not decode counts as one, so the loop still moves on.
    const std::size_t length = d.length == 0 ? 1 : d.length;
    if (d.length != 0 && isLetterCodePoint(static_cast<char32_t>(d.code_point))) {
      endToken();
      execute(command, numbers, transform, sink);
      command = static_cast<char32_t>(d.code_point);
      numbers.clear();
    } else if (text[i] == ' ' || text[i] == ',') {
      endToken();
    } else {
      // A minus sign or a tab does not end a token: "10-5" stays in one piece, fails to convert
      // and is dropped.
      token.append(text.substr(i, length));
    }
    i += length;
  }
  endToken();
  execute(command, numbers, transform, sink);
}

PathSink cairoPathSink(cairo_t* cr) {
  // The callbacks hold the bare context pointer, so the sink must not be used after the context is
  // destroyed.
  return PathSink{
      .moveTo = [cr](Point p) { cairo_move_to(cr, p.x, p.y); },
      .lineTo = [cr](Point p) { cairo_line_to(cr, p.x, p.y); },
      .curveTo = [cr](Point a, Point b, Point e) { cairo_curve_to(cr, a.x, a.y, b.x, b.y, e.x, e.y); },
      .close = [cr] { cairo_close_path(cr); },
  };
}

// ---- Glyphs --------------------------------------------------------------------------------------

namespace {

// Our own outline of a symbol, in art units (y downwards) inside a box of width × height.
struct Glyph {
  std::string_view name;
  double width;
  double height;
  std::array<std::string_view, 4> outlines;
};

constexpr std::array<Glyph, 4> glyphs{{
    {"checkmark", 100, 100, {"M 6 54 L 21 39 L 39 57 L 79 15 L 94 30 L 39 86 Z", "", "", ""}},
    {"arrow.triangle.2.circlepath",
     100,
     100,
     {"M 10 50 C 10 26 28 10 52 10 L 52 25 C 37 25 25 36 25 50 Z", "M 48 -2 L 72 17 L 48 36 Z",
      "M 90 50 C 90 74 72 90 48 90 L 48 75 C 63 75 75 64 75 50 Z", "M 52 102 L 28 83 L 52 64 Z"}},
    {"wifi.slash",
     110,
     92,
     {"M 2 36 C 30 4 80 4 108 36 L 97 47 C 74 21 36 21 13 47 Z",
      "M 22 57 C 40 36 70 36 88 57 L 77 68 C 65 53 45 53 33 68 Z", "M 46 74 L 64 74 L 64 92 L 46 92 Z",
      "M 14 6 L 25 0 L 98 86 L 87 92 Z"}},
    {"exclamationmark", 40, 100, {"M 9 0 L 31 0 L 27 68 L 13 68 Z", "M 10 78 L 30 78 L 30 100 L 10 100 Z", "", ""}},
}};

struct BadgeArt {
  Badge badge;
  Colour circle;
  // Must equal a name in `glyphs`; drawSymbol finds the outlines by it.
  std::string_view glyph;
  // A fraction of the circle's width and height, not a number of pixels.
  double inset;
};

constexpr std::array<BadgeArt, 4> badge_table{{
    {Badge::kept, Colour::bytes(17, 17, 17), "checkmark", 0.26},
    {Badge::syncing, Colour::bytes(17, 17, 17), "arrow.triangle.2.circlepath", 0.23},
    {Badge::offline, Colour::bytes(142, 142, 147), "wifi.slash", 0.19},
    {Badge::attention, Colour::bytes(201, 58, 46), "exclamationmark", 0.25},
}};

constexpr int badge_pixels = 256;
constexpr double badge_points = 64;
// In pixels of the 256-pixel bitmap, which has four to a point, so 14 is 3.5 points.
constexpr double circle_inset = 14;

}  // namespace

// Fits the symbol into the rectangle by the smaller of the two ratios, which keeps its
// proportions, and centres it. A 110 × 92 symbol in a 110 × 110 square gets scale 1 and 9 units
// free above and below. An unknown name returns false before the context is touched.
bool drawSymbol(cairo_t* cr, std::string_view name, Colour colour, Rect rect) {
  const Glyph* glyph = nullptr;
  for (const auto& g : glyphs) {
    if (g.name == name) glyph = &g;
  }
  if (glyph == nullptr || glyph->width <= 0 || glyph->height <= 0) return false;
  const double s = std::min(rect.height / glyph->height, rect.width / glyph->width);
  const double ox = rect.midX() - glyph->width * s / 2;
  const double oy = rect.midY() - glyph->height * s / 2;
  cairo_save(cr);
  // cairo_save does not set the current path aside, so one left by the caller would be filled
  // along with the symbol.
  cairo_new_path(cr);
  const auto transform = [&](Point p) { return Point{ox + p.x * s, oy + p.y * s}; };
  const PathSink sink = cairoPathSink(cr);
  for (const auto outline : glyph->outlines) {
    if (!outline.empty()) parsePathArt(outline, transform, sink);
  }
  cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha);
  // All the outlines are filled as one path. Under the winding rule, overlaps of outlines that run
  // the same way round stay solid, as where the slash of "wifi.slash" crosses its curved bands;
  // the even-odd rule would leave holes there.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
  cairo_restore(cr);
  return true;
}

Image badgeImage(Badge badge) {
  Image image;
  image.pointWidth = badge_points;
  image.pointHeight = badge_points;
  const BadgeArt* art = nullptr;
  for (const auto& a : badge_table) {
    if (a.badge == badge) art = &a;
  }
  // A badge with no row in the table, such as inVorn, gets an image with a size but no bitmap, so
  // callers must check for one.
  if (art == nullptr) return image;
  image.accessibilityDescription = std::string(badgeLabel(badge));
  auto bitmap = Bitmap::make(badge_pixels, badge_pixels);
  if (!bitmap) return image;
  cairo_t* cr = cairo_create(bitmap->surface());
  const Rect circle = Rect{0, 0, badge_pixels, badge_pixels}.insetBy(circle_inset, circle_inset);
  cairo_save(cr);
  cairo_translate(cr, circle.midX(), circle.midY());
  // The unit circle is stretched to the wanted size. The path survives the restore below in its
  // final place, so the fill then runs with the plain pixel coordinates back in force.
  cairo_scale(cr, circle.width / 2, circle.height / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * 3.14159265358979323846);
  cairo_restore(cr);
  cairo_set_source_rgba(cr, art->circle.red, art->circle.green, art->circle.blue, art->circle.alpha);
  cairo_fill(cr);
  const Rect glyph = circle.insetBy(art->inset * circle.width, art->inset * circle.height);
  drawSymbol(cr, art->glyph, Colour{1, 1, 1, 1}, glyph);
  cairo_destroy(cr);
  image.bitmap = std::move(bitmap);
  return image;
}

namespace {

// The toolbar mark: a "V" of two strokes and a small bar, each a move, curves and lines, a close,
// together spanning the art box (292, 192, 670, 870).
constexpr std::array<std::string_view, 3> toolbar_outlines{
    "M 292 192 C 330 192 370 192 410 192 L 560 760 C 570 800 590 830 627 830 L 627 1062 C 560 1062 520 1010 "
    "500 950 L 292 192 Z",
    "M 962 192 C 924 192 884 192 844 192 L 694 760 C 684 800 664 830 627 830 L 627 1062 C 694 1062 734 1010 "
    "754 950 L 962 192 Z",
    "M 520 192 C 560 192 694 192 734 192 L 734 262 C 694 262 560 262 520 262 L 520 192 C 520 192 520 192 520 "
    "192 L 520 192 Z",
};

constexpr double art_x = 292;
constexpr double art_y = 192;
constexpr double art_width = 670;
constexpr double art_height = 870;

}  // namespace

const Image& toolbarImage() {
  static const Image image = [] {
    // The mark is 16 points high, and the width follows by the same factor: 670 × 16 / 870, about
    // 12.32 points.
    const double s = 16 / art_height;
    Image out;
    out.pointWidth = art_width * s;
    out.pointHeight = 16;
    out.accessibilityDescription = "Vorn";
    out.isTemplate = true;
    // This runs at each render, long after the initializer has returned, so the factor is captured
    // by value.
    out.draw = [s](cairo_t* cr) {
      cairo_new_path(cr);
      const auto transform = [s](Point p) { return Point{(p.x - art_x) * s, (p.y - art_y) * s}; };
      const PathSink sink = cairoPathSink(cr);
      for (const auto outline : toolbar_outlines) parsePathArt(outline, transform, sink);
      cairo_set_source_rgba(cr, 0, 0, 0, 1);
      cairo_fill(cr);
      return true;
    };
    return out;
  }();
  return image;
}

// Stops at the first failure and returns its text, leaving files already written in place; no
// value means success. Files are named by raw value, such as "kept.png".
std::optional<std::string> writeArt(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot make " + folder.string() + ": " + ec.message();
  for (const auto& art : badge_table) {
    const Image image = badgeImage(art.badge);
    if (!image.bitmap) return "cannot draw " + std::string(rawValue(art.badge));
    const auto file = folder / (std::string(rawValue(art.badge)) + ".png");
    if (auto e = image.bitmap->writePng(file)) return file.string() + ": " + *e;
  }
  // The toolbar mark at 8 pixels per point, enough to see the outline.
  const auto toolbar = toolbarImage().render(8);
  if (!toolbar) return std::string("cannot draw the toolbar image");
  const auto file = folder / "toolbar.png";
  if (auto e = toolbar->writePng(file)) return file.string() + ": " + *e;
  return std::nullopt;
}

}  // namespace vorn::finder_sync
