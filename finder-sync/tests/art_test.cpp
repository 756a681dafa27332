#include "vorn/finder_sync/art.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include "vorn/testing/temp_dir.h"

namespace vorn::finder_sync {
namespace {

// Records every step as text, so cases compare as strings.
std::string trace(std::string_view text) {
  std::string out;
  const auto p = [](Point pt) { return std::to_string(static_cast<int>(pt.x)) + "," + std::to_string(static_cast<int>(pt.y)); };
  parsePathArt(text, [](Point pt) { return Point{pt.x * 2, pt.y * 2}; },
               PathSink{
                   .moveTo = [&](Point a) { out += "M" + p(a) + " "; },
                   .lineTo = [&](Point a) { out += "L" + p(a) + " "; },
                   .curveTo = [&](Point a, Point b, Point e) { out += "C" + p(a) + ";" + p(b) + ";" + p(e) + " "; },
                   .close = [&] { out += "Z "; },
               });
  return out;
}

TEST(ParsePathArt, Table) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"M 1 2 L 3,4 Z", "M2,4 L6,8 Z "},
      {"M1 2L3 4", "M2,4 L6,8 "},          // letters split numbers
      {"M 1 2 3 4", "M2,4 "},              // a move takes its first point only
      {"L 1,2,3", "L2,4 "},                // an odd number is ignored
      {"C 1 1 2 2 3 3 4 4", "C2,2;4,4;6,6 "},  // left-over points of a curve are ignored
      {"M 1e3 5", ""},                     // "1" then a command e with the number 3 ... and M alone had 1 number
      {"L 10-5 1 2", "L2,4 "},             // a sign inside a token spoils it
      {"L -1 -2.5 .5 +1", "L-2,-5 L1,2 "},
      {"L 1\t2 3 4", "L6,8 "},            // a tab is no separator: "1\t2" is dropped
      {"1 2", "M2,4 "},                    // no letters: only the initial M, at the end
      {"M 0 0 Q 1 1 2 2 L 5 5", "M0,0 L10,10 "},  // unknown letters do nothing
      {"", ""},
      // Letters of any script start a command (which does nothing); other characters beyond
      // ASCII belong to the token they sit in.
      {"L 1 2\u00e93 4", "L2,4 "},           // é ends the line's numbers; 3 4 go to é
      {"L 0 0 \u0416 5 5 L 1 1", "L0,0 L2,2 "},  // a Cyrillic letter takes 5 5 from the line
      {"L 1 2\u00b73 4", "L2,8 "},           // a middle dot is no letter: "2·3" is dropped
      {"L 5 5 \u00a0 6 6", "L10,10 L12,12 "},  // a no-break space is part of its own token, dropped
      {"L 7 \xff 8 9 9", "L14,16 L18,18 "},   // a stray byte is a token of its own, dropped
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(trace(text), want) << text;
}

TEST(BadgeArt, PixelsFollowTheTable) {
  struct Case {
    Badge badge;
    Pixel circle;
    double inset;
  };
  const std::vector<Case> cases{
      {Badge::kept, {17, 17, 17, 255}, 0.26},
      {Badge::syncing, {17, 17, 17, 255}, 0.23},
      {Badge::offline, {142, 142, 147, 255}, 0.19},
      {Badge::attention, {201, 58, 46, 255}, 0.25},
  };
  for (const auto& c : cases) {
    const Image image = badgeImage(c.badge);
    ASSERT_TRUE(image.bitmap) << rawValue(c.badge);
    const Bitmap& bm = *image.bitmap;
    EXPECT_EQ(bm.width(), 256);
    EXPECT_EQ(image.pointWidth, 64);
    EXPECT_EQ(image.accessibilityDescription, badgeLabel(c.badge));
    EXPECT_EQ(bm.pixel(128, 20), c.circle) << "inside the circle's edge";
    EXPECT_EQ(bm.pixel(20, 128), c.circle);
    EXPECT_EQ(bm.pixel(3, 3).alpha, 0) << "outside the circle";
    EXPECT_EQ(bm.pixel(128, 8).alpha, 0);
    EXPECT_EQ(bm.pixel(26, 26).alpha, 0) << "the corner of the circle's square";
    // White glyph pixels lie only inside the glyph rectangle, and there are some.
    const double lo = 14 + c.inset * 228;
    const double hi = 242 - c.inset * 228;
    int inside = 0;
    int outside = 0;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        if (bm.pixel(x, y) != Pixel{255, 255, 255, 255}) continue;
        if (x >= lo - 1 && x <= hi + 1 && y >= lo - 1 && y <= hi + 1) {
          ++inside;
        } else {
          ++outside;
        }
      }
    }
    EXPECT_GT(inside, 500) << rawValue(c.badge);
    EXPECT_EQ(outside, 0) << rawValue(c.badge);
  }
  EXPECT_FALSE(badgeImage(Badge::inVorn).bitmap);
}

TEST(BadgeArt, SymbolsFitTheTighterSide) {
  auto bm = Bitmap::make(200, 100);
  ASSERT_TRUE(bm);
  cairo_t* cr = cairo_create(bm->surface());
  EXPECT_FALSE(drawSymbol(cr, "no.such.symbol", {1, 1, 1, 1}, {0, 0, 200, 100}));
  // The exclamation mark is 2 : 5; in a 200 × 100 rectangle it is 40 wide, centred at x = 100.
  EXPECT_TRUE(drawSymbol(cr, "exclamationmark", {1, 1, 1, 1}, {0, 0, 200, 100}));
  cairo_destroy(cr);
  int minX = 200;
  int maxX = -1;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      if (bm->pixel(x, y).alpha > 128) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
      }
    }
  }
  EXPECT_GE(minX, 79);
  EXPECT_LE(maxX, 121);
  EXPECT_NEAR((minX + maxX) / 2.0, 100, 2);
}

TEST(BadgeArt, ToolbarImageIsMadeOnceAndPngsAreWritten) {
  const Image& a = toolbarImage();
  const Image& b = toolbarImage();
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(a.isTemplate);
  EXPECT_EQ(a.accessibilityDescription, "Vorn");
  EXPECT_NEAR(a.pointWidth, 12.32, 0.01);
  EXPECT_EQ(a.pointHeight, 16);
  auto bm = a.render(8);
  ASSERT_TRUE(bm);
  int ink = 0;
  for (int y = 0; y < bm->height(); ++y) {
    for (int x = 0; x < bm->width(); ++x) ink += bm->pixel(x, y).alpha > 128 ? 1 : 0;
  }
  EXPECT_GT(ink, bm->width() * bm->height() / 10);

  testing::TempDir dir;
  ASSERT_EQ(writeArt(std::filesystem::path(dir.path()) / "art"), std::nullopt);
  for (const auto* name : {"kept.png", "syncing.png", "offline.png", "attention.png", "toolbar.png"}) {
    const auto file = std::filesystem::path(dir.path()) / "art" / name;
    ASSERT_TRUE(std::filesystem::exists(file)) << name;
    cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
    EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << name;
    cairo_surface_destroy(s);
  }
}

}  // namespace
}  // namespace vorn::finder_sync
